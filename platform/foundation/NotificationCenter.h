#pragma once
// NotificationCenter: the program's own notifications by name, within this
// process (the system's notifications between processes are Notify.h).
// defaultCenter() is the one the program posts on; tests may make their own.
//
// Main thread only. post() runs the observers of the name synchronously, in
// the order they were added. An observer may remove itself or any other
// during a post: a removed observer is not called again, not even later in
// the same post; one added during a post is first called by the next post.
// addObserver() hands back an Observation that owns the registration;
// dropping it removes the observer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class NotificationCenter {
    struct State;

public:
    class Observation {
    public:
        Observation() = default;
        ~Observation() { remove(); }
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;

        /// Ends the registration now; the destructor does the same.
        void remove() noexcept;
        explicit operator bool() const noexcept { return id_ != 0; }

    private:
        friend class NotificationCenter;
        Observation(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    [[nodiscard]] Observation addObserver(std::string name, std::function<void()> handler);
    void post(const std::string& name);

private:
    std::shared_ptr<State> state_;
};
