#pragma once
// System notifications by name: a process registers a handler for a name on
// a queue and every post of that name runs it there. On the simulated Mac
// the notifications travel within this process: the simulated system posts
// them (the privacy store's changes, made here or by another process, are
// announced as "com.apple.tcc.access.changed") and tests post their own.
// Registration can be made to fail, as when the system refuses it. Any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DispatchQueue;

constexpr std::uint32_t NOTIFY_STATUS_OK = 0;
constexpr std::uint32_t NOTIFY_STATUS_FAILED = 1000000;

std::uint32_t notify_register_dispatch(const std::string& name, int* outToken, std::shared_ptr<DispatchQueue> queue,
                                       std::function<void(int token)> handler);
std::uint32_t notify_cancel(int token);
std::uint32_t notify_post(const std::string& name);

namespace Notify {
/// Makes every later registration fail (or succeed again).
void setRegistrationFails(bool fails);
/// How many registrations exist for `name`.
int registrations(const std::string& name);
}  // namespace Notify
