#pragma once
// Delivers a Unix signal as an event on a queue, never inside the
// asynchronous signal handler.
//
// resume() installs a handler for the signal that only writes the signal
// number to a pipe; a watcher thread reads it and hands the event handler to
// the source's queue. A signal whose disposition was set to "ignore" before
// the source was resumed is therefore caught again, as the program expects of
// a signal source. cancel() (and destruction) stop deliveries.

#include <functional>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"

class DispatchSourceSignal : public std::enable_shared_from_this<DispatchSourceSignal> {
public:
    static std::shared_ptr<DispatchSourceSignal> make(int signalNumber,
                                                      std::shared_ptr<DispatchQueue> queue);
    ~DispatchSourceSignal();
    DispatchSourceSignal(const DispatchSourceSignal&) = delete;
    DispatchSourceSignal& operator=(const DispatchSourceSignal&) = delete;

    int signalNumber() const noexcept { return signal_; }
    void setEventHandler(std::function<void()> handler);
    void resume();
    void cancel();

private:
    DispatchSourceSignal(int signalNumber, std::shared_ptr<DispatchQueue> queue)
        : signal_(signalNumber), queue_(std::move(queue)) {}
    friend struct SignalWatcher;

    const int signal_;
    const std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<std::function<void()>> handler_;
};
