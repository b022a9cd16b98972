#pragma once
// Version texts of the update mechanism: numbers separated by dots ("2",
// "1.10", "6.1.0"), compared numerically per component, where a missing
// component counts as 0 ("1.2" equals "1.2.0") and "1.10" is newer than
// "1.9". Components may have any number of digits. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace UpdateVersion {

/// Whether `text` is a version: one or more groups of decimal digits
/// separated by single dots, nothing else.
bool isValid(std::string_view text);

/// Negative, 0 or positive as `a` is older than, equal to or newer than `b`.
/// Both must be valid.
int compare(std::string_view a, std::string_view b);

/// The numeric start of a kernel release ("6.1.0-18-amd64" → "6.1.0"), or
/// nothing when it does not start with a number.
std::optional<std::string> fromKernelRelease(std::string_view release);

/// The version of this system that an update's minimum system version is
/// held against: the running kernel's release (uname), reduced as above;
/// "0" when it cannot be read.
std::string system();

}  // namespace UpdateVersion
