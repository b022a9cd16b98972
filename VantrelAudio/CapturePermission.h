#pragma once
// CapturePermission: the raw facts of the "System Audio Recording"
// permission, read from the privacy store in-process. The live, trusted
// status the program follows is kept by the capture permission monitor,
// which re-reads this answer in a child process.
//
// The store's two functions are loaded once, on first use, from its shared
// library; a missing library or function means the status is `unknown` and
// requests are answered with no value, and is logged once, when first found.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace CapturePermission {

/// The order is part of the permission-check exit status (20 + position).
enum class Status { authorized, denied, unknown };

std::string_view rawValue(Status status) noexcept;
/// Exactly "authorized", "denied" or "unknown"; nothing for any other text.
std::optional<Status> fromRawValue(std::string_view text) noexcept;
constexpr int position(Status status) noexcept { return static_cast<int>(status); }

/// The store's current answer. Cheap and synchronous.
Status status();

/// Asks the store for the permission. `completion` runs once, later, on the
/// main queue, with the granted flag or with no value when the store cannot
/// be asked.
void request(std::function<void(std::optional<bool>)> completion);

/// The privacy pane of the system's settings that holds the permission.
constexpr const char* kSystemSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

/// Sends the user to the privacy pane of the system's settings (through the
/// workspace). False, after one log line, when nothing here shows it.
bool openSystemSettings();

}  // namespace CapturePermission
