/*
 * Lets Qt's event loop serve a real-time RunLoop through a QtRunLoopDriver and checks order,
 * timing and thread of what runs. The loop is made the main one before the driver is built, and
 * the previous one returns after the driver is gone.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "application/ui/QtRunLoopDriver.h"
#include "platform/dispatch/RunLoop.h"

namespace {

// Runs Qt's event loop until `done` holds.
template <class Condition>
void serveUntil(Condition done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST(QtRunLoopDriver, ServesPostsFromAnyThreadAndDeadlinesInQtsLoop) {
    const auto loop = RunLoop::makeRealTime();
    const auto previous = RunLoop::setMain(loop);
    {
        QtRunLoopDriver driver(*loop);
        std::vector<std::string> ran;
        bool onLoopThread = true;
        const auto record = [&](std::string what) {
            onLoopThread = onLoopThread && loop->isCurrentThread();
            ran.push_back(std::move(what));
        };
        const Nanos start = loop->now();
        loop->schedule(start + std::chrono::milliseconds(40), [&] { record("later"); });
        const auto cancelled = loop->schedule(start + std::chrono::milliseconds(20), [&] { record("cancelled"); });
        cancelled->cancel();
        loop->schedule(start + std::chrono::milliseconds(10), [&] { record("soon"); });
        // Joining the thread first means the post is already waiting when Qt's loop starts to
        // turn.
        std::thread([&] { loop->post([&] { record("posted"); }); }).join();
        // The cancelled work was due at 20 ms, before "later" at 40, so it would stand in the list
        // if it still ran.
        serveUntil([&] { return ran.size() >= 3; });
        EXPECT_EQ(ran, (std::vector<std::string>{"posted", "soon", "later"}));
        EXPECT_GE(loop->now() - start, std::chrono::milliseconds(40)) << "no deadline runs early";
        EXPECT_TRUE(onLoopThread);

        // Work that posts work is served to the end.
        int depth = 0;
        std::function<void()> again = [&] {
            if (++depth < 5) loop->post(again);
        };
        loop->post(again);
        serveUntil([&] { return depth == 5; });
    }
    RunLoop::setMain(previous);
}

}  // namespace
