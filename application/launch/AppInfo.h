#pragma once
// AppInfo: the program's own metadata (Info.plist values) as texts.

#include <optional>
#include <string>

namespace AppInfo {

/// The value of `key` in the main bundle's metadata when it is a text.
std::optional<std::string> string(const std::string& key);

}  // namespace AppInfo
