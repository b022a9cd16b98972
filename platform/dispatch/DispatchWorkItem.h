#pragma once
// A unit of work that can be cancelled before it runs. Cancelling does not
// interrupt a run already under way. Any thread may cancel.

#include <atomic>
#include <functional>
#include <utility>

class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> block) : block_(std::move(block)) {}
    DispatchWorkItem(const DispatchWorkItem&) = delete;
    DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

    void perform() {
        if (!isCancelled()) block_();
    }
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
};
