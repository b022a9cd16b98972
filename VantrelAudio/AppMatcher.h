#pragma once
// AppMatcher: which application owns an audio process, by fixed rules.
//
// Much audio comes from processes that are not the application itself:
// helpers whose bundle identifiers end in a helper suffix, shared web-content
// and graphics processes, and processes another process is responsible for.
// Identifiers are compared exactly (case-sensitive). No state; any thread.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace AppMatcher {

/// Processes shared by many applications, never owned by one on their own.
const std::set<std::string>& sharedHelpers();

/// Endings of helper-process identifiers, tried in this order.
inline constexpr std::array<std::string_view, 5> kHelperSuffixes{
    ".helper", ".helper.renderer", ".helper.gpu", ".helper.plugin", ".helper.utility"};

/// The owning application of a process, or nothing:
///  1. a usable responsible application (present, not empty, not the process
///     itself, not a shared helper) owns it;
///  2. an empty process identifier and 3. a shared helper have no owner;
///  4. the first matching helper suffix is removed (unless it is all there is);
///  5. otherwise the process identifier itself.
std::optional<std::string> owner(const std::string& processBundleID,
                                 const std::optional<std::string>& responsibleBundleID);

/// Whether the process belongs to `appBundleID`: never for an empty
/// application id, always when the process identifier is the application id,
/// else when the owner is the application.
bool belongs(const std::string& processBundleID,
             const std::optional<std::string>& responsibleBundleID, const std::string& appBundleID);

}  // namespace AppMatcher
