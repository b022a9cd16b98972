#include "platform/foundation/NotificationCenter.h"

#include <cassert>
#include <utility>
#include <vector>

#include "platform/dispatch/RunLoop.h"

struct NotificationCenter::State {
    struct Entry {
        std::uint64_t id;
        std::string name;
        // Shared so that an observer removed while it runs is not destroyed
        // under its own feet.
        std::shared_ptr<std::function<void()>> handler;
    };
    std::vector<Entry> entries;
    std::uint64_t nextId = 1;

    bool contains(std::uint64_t id) const {
        for (const auto& entry : entries) {
            if (entry.id == id) return true;
        }
        return false;
    }
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Immortal: observations may be dropped while the process tears down.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, std::function<void()> handler) {
    assert(RunLoop::main().isCurrentThread());
    const auto id = state_->nextId++;
    state_->entries.push_back({id, std::move(name), std::make_shared<std::function<void()>>(std::move(handler))});
    return Observation(state_, id);
}

void NotificationCenter::post(const std::string& name) {
    assert(RunLoop::main().isCurrentThread());
    // The state is held for the whole post: an observer may drop the last
    // reference to a center made by a test.
    const auto state = state_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> due;
    for (const auto& entry : state->entries) {
        if (entry.name == name) due.emplace_back(entry.id, entry.handler);
    }
    for (const auto& [id, handler] : due) {
        if (!state->contains(id)) continue;
        if (*handler) (*handler)();
    }
}

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        remove();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void NotificationCenter::Observation::remove() noexcept {
    if (id_ == 0) return;
    if (const auto state = state_.lock()) {
        std::erase_if(state->entries, [&](const State::Entry& entry) { return entry.id == id_; });
    }
    id_ = 0;
    state_.reset();
}
