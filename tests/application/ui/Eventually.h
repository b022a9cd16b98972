#pragma once
// Waiting, within a real-time limit, for what another process or the bus
// brings about while Qt's events are handled. (QtTest's QTRY_ macros report
// to QtTest, not to GoogleTest.)

#include <QDeadlineTimer>
#include <QTest>
#include <functional>

/// Whether `condition` holds within `milliseconds`.
inline bool eventually(const std::function<bool()>& condition, int milliseconds = 10000) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(10);
    }
    return true;
}
