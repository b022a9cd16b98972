/*
 * Checks that a reopen request to a path fails while nobody listens there, and that once a
 * listener has replaced the stale file at that path, the request returns whatever the listener's
 * callback returned.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <future>

#include "application/launch/Launch.h"
#include "application/ui/ReopenListener.h"
#include "tests/support/TemporaryHome.h"

namespace {

// The second start waits for the answer, which the listener gives from this
// thread's event loop: the request goes from another thread.
bool requestWhileServing(const std::string& path) {
    auto answer = std::async(std::launch::async, [path] { return Launch::requestReopen(path); });
    // The zero wait only polls: blocking on the future here would stop the event loop the answer
    // depends on, and neither thread would get any further.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return answer.get();
}

TEST(ReopenListener, ASecondStartOpensThePanelAndHearsWhetherItIsOpen) {
    TemporaryHome home;
    const std::string path = (home.root() / "reopen").string();
    EXPECT_FALSE(Launch::requestReopen(path)) << "nobody listens yet";
    std::ofstream(path) << "left by an earlier run";
    ReopenListener listener(QString::fromStdString(path));
    ASSERT_TRUE(listener.isListening()) << "a stale file is replaced";
    for (const bool opens : {true, false}) {
        int reopened = 0;
        // The counter lives for one round and the listener for both, so each round installs a new
        // callback before it sends its request.
        listener.onReopen = [&reopened, opens] {
            ++reopened;
            return opens;
        };
        EXPECT_EQ(requestWhileServing(path), opens) << (opens ? "the panel opened" : "the panel could not open");
        EXPECT_EQ(reopened, 1) << opens;
    }
}

}  // namespace
