#pragma once
// Random (version 4) UUIDs in their standard upper-case text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".

#include <optional>
#include <string>

namespace UUID {

std::string make();
/// Whether `text` has the standard form (either letter case).
bool isValid(const std::string& text);
/// `text` in the standard upper-case form, or nothing when it is no UUID.
std::optional<std::string> parse(const std::string& text);

}  // namespace UUID
