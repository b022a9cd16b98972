#pragma once
// QtRunLoopDriver: serves the program's main run loop from Qt's event loop,
// so that every queue, timer and listener of the engine delivers on the Qt
// main thread. Work posted from any thread wakes the driver through a queued
// call; deadlines are kept with one precise single-shot timer set to the
// next one.
//
// Made and destroyed on the thread that owns both loops.

#include <QObject>
#include <QTimer>
#include <atomic>

class RunLoop;

class QtRunLoopDriver : public QObject {
public:
    explicit QtRunLoopDriver(RunLoop& loop);
    ~QtRunLoopDriver() override;
    QtRunLoopDriver(const QtRunLoopDriver&) = delete;
    QtRunLoopDriver& operator=(const QtRunLoopDriver&) = delete;

private:
    void pump();

    RunLoop& loop_;
    QTimer deadline_;
    std::atomic<bool> pumpQueued_{false};
};
