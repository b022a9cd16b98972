#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/BackgroundWork.h"
#include "platform/dispatch/RunLoop.h"

namespace BackgroundWork {

namespace {
std::atomic<int> pendingCount{0};

// Immortal: queue threads may still finish work while the process exits.
struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
};
Idle& idle() {
    static auto* state = new Idle();
    return *state;
}
}  // namespace

void began() noexcept { pendingCount.fetch_add(1, std::memory_order_acq_rel); }

void ended() noexcept {
    if (pendingCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto& state = idle();
        std::lock_guard lock(state.mutex);
        state.changed.notify_all();
    }
}

int pending() noexcept { return pendingCount.load(std::memory_order_acquire); }

bool waitUntilIdle(std::chrono::milliseconds limit) {
    auto& state = idle();
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, limit, [] { return pending() == 0; });
}

}  // namespace BackgroundWork

namespace {

// Linux has no quality-of-service classes; lower classes get a higher nice
// value so that background reads never compete with the main thread. Raising
// priority needs privileges, so the upper classes keep the default.
void applyQoS(DispatchQueue::QoS qos) {
    int nice = 0;
    if (qos == DispatchQueue::QoS::background) nice = 10;
    if (qos == DispatchQueue::QoS::utility) nice = 5;
    if (nice != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
    }
}

void nameThread(const std::string& label) {
    // Thread names are limited to 15 characters; the end of a reverse-DNS
    // label is the telling part.
    const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("main", QoS::userInteractive) {}

    void async(std::function<void()> task) override { RunLoop::main().post(std::move(task)); }

    void sync(std::function<void()> task) override {
        assert(isCurrent());
        task();
    }

    bool isCurrent() const noexcept override { return RunLoop::main().isCurrentThread(); }
};

// Worker threads shared by a serial queue (one thread) and a global pool
// (several). The state outlives the queue object while tasks still run.
// The threads start with the first task: a queue made and never used (a
// route whose device never runs, say) costs no thread.
class Workers {
public:
    Workers(std::string label, DispatchQueue::QoS qos, std::size_t count)
        : label_(std::move(label)), qos_(qos), count_(count) {}

    ~Workers() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads = std::move(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // the last reference went away on our own thread
            } else {
                t.join();
            }
        }
    }

    void push(std::function<void()> task) {
        BackgroundWork::began();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            while (!stopping_ && threads_.size() < count_) {
                threads_.emplace_back([this] {
                    nameThread(label_);
                    applyQoS(qos_);
                    serve();
                });
            }
        }
        wake_.notify_one();
    }

    bool isCurrent() const noexcept {
        std::lock_guard lock(mutex_);
        for (const auto& t : threads_) {
            if (t.get_id() == std::this_thread::get_id()) return true;
        }
        return false;
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                // Work queued before the queue went away still runs.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            RunLoop::perform(task, label_);
            task = nullptr;  // captured state dies on this thread, before "ended"
            BackgroundWork::ended();
        }
    }

    const std::string label_;
    const DispatchQueue::QoS qos_;
    const std::size_t count_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class ThreadQueue final : public DispatchQueue {
public:
    ThreadQueue(std::string label, QoS qos, std::size_t threads)
        : DispatchQueue(label, qos), workers_(std::make_unique<Workers>(label, qos, threads)) {}

    void async(std::function<void()> task) override { workers_->push(std::move(task)); }

    void sync(std::function<void()> task) override {
        assert(!isCurrent());
        std::promise<void> done;
        // What the task throws reaches the caller, as if it had run inline.
        workers_->push([&] {
            try {
                task();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }

    bool isCurrent() const noexcept override { return workers_->isCurrent(); }

private:
    std::unique_ptr<Workers> workers_;
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static const auto queue = std::make_shared<MainQueue>();
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QoS qos) {
    // Created once and deliberately never destroyed: global queues live as
    // long as the process, and work may still be queued on them at exit.
    static auto* pools = [] {
        auto* all = new std::array<std::shared_ptr<DispatchQueue>, 5>();
        const char* names[] = {"global.background", "global.utility", "global.default",
                               "global.user-initiated", "global.user-interactive"};
        const std::size_t width = std::max(2u, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < all->size(); ++i) {
            (*all)[i] = std::make_shared<ThreadQueue>(names[i], static_cast<QoS>(i), width);
        }
        return all;
    }();
    return (*pools)[static_cast<std::size_t>(qos)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, QoS qos) {
    return std::make_shared<ThreadQueue>(std::move(label), qos, 1);
}

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
    async([item = std::move(item)] { item->perform(); });
}

void DispatchQueue::asyncAfter(Nanos delay, std::function<void()> task) {
    auto& loop = RunLoop::main();
    if (this == main().get()) {
        loop.schedule(loop.now() + delay, std::move(task));
        return;
    }
    loop.schedule(loop.now() + delay, [self = shared_from_this(), task = std::move(task)]() mutable {
        self->async(std::move(task));
    });
}

void DispatchQueue::asyncAfter(Nanos delay, std::shared_ptr<DispatchWorkItem> item) {
    asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}
