/*
 * Delivers named notifications inside the process through a single table of registrations guarded
 * by a mutex. Registering hands out a token, posting queues the handler of each matching entry on
 * that entry's own queue, and cancelling erases the entry by token. The switch that makes
 * registration fail is atomic and is read without the lock.
 */
#include "platform/foundation/Notify.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace {

struct Registration {
    std::string name;
    std::shared_ptr<DispatchQueue> queue;
    // Shared with the deliveries already queued, so erasing the registration does not destroy a
    // handler that a queue still has to run.
    std::shared_ptr<std::function<void(int)>> handler;
};

struct Center {
    std::mutex mutex;
    std::map<int, Registration> registrations;
    int nextToken = 1;
    std::atomic<bool> failing{false};
};

Center& center() {
    static Center c;
    return c;
}

}  // namespace

std::uint32_t notify_register_dispatch(const std::string& name, int* outToken, std::shared_ptr<DispatchQueue> queue,
                                       std::function<void(int)> handler) {
    auto& c = center();
    if (c.failing.load() || !outToken || !queue) return NOTIFY_STATUS_FAILED;
    // Held until the token is written to outToken, so no post can queue this handler before the
    // caller's variable is set.
    std::lock_guard lock(c.mutex);
    const int token = c.nextToken++;
    c.registrations.emplace(token, Registration{name, std::move(queue),
                                                std::make_shared<std::function<void(int)>>(std::move(handler))});
    *outToken = token;
    return NOTIFY_STATUS_OK;
}

std::uint32_t notify_cancel(int token) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    // Cancelling a token that is unknown or already cancelled reports failure and changes nothing.
    return c.registrations.erase(token) ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
}

std::uint32_t notify_post(const std::string& name) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    // The map is ordered by token, so handlers are queued in the order they were registered.
    for (const auto& [token, registration] : c.registrations) {
        if (registration.name != name) continue;
        registration.queue->async([handler = registration.handler, token = token] { (*handler)(token); });
    }
    return NOTIFY_STATUS_OK;
}

namespace Notify {

void setRegistrationFails(bool fails) { center().failing.store(fails); }

int registrations(const std::string& name) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    int count = 0;
    for (const auto& [token, registration] : c.registrations) count += registration.name == name;
    return count;
}

}  // namespace Notify
