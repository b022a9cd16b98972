#pragma once
// DispatchQueue: where work runs.
//
//  - main(): the main run loop's queue (RunLoop::main()), the program's one
//    thread for model, engine control, listeners and UI.
//  - makeSerial(label, qos): a serial queue on a thread of its own, named
//    after the label; real-time IO and background reads use these.
//  - global(qos): a concurrent pool per quality of service, created once and
//    kept for the life of the process.
//
// async() may be called from any thread. asyncAfter() reads the main run
// loop's clock: the deadline is kept by the main loop, which hands the work
// to the target queue when it is due (so in tests, virtual time decides).

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/dispatch/Time.h"

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class QoS { background, utility, standard, userInitiated, userInteractive };

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global(QoS qos = QoS::standard);
    static std::shared_ptr<DispatchQueue> makeSerial(std::string label, QoS qos = QoS::standard);

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;
    virtual ~DispatchQueue() = default;

    const std::string& label() const noexcept { return label_; }
    QoS qos() const noexcept { return qos_; }

    virtual void async(std::function<void()> task) = 0;
    void async(std::shared_ptr<DispatchWorkItem> item);
    void asyncAfter(Nanos delay, std::function<void()> task);
    void asyncAfter(Nanos delay, std::shared_ptr<DispatchWorkItem> item);

    /// Runs `task` on the queue and waits for it. Never call it from the
    /// queue's own thread. On the main queue it is only valid from the main
    /// thread, where it runs the task at once.
    virtual void sync(std::function<void()> task) = 0;

    /// Whether the calling thread is currently serving this queue.
    virtual bool isCurrent() const noexcept = 0;

protected:
    DispatchQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

private:
    const std::string label_;
    const QoS qos_;
};
