/*
 * Exercises the handover between two starts of the program through one path in the file system:
 * refused while nobody listens, delivered once a listener is there.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>

#include "application/Launch.h"
#include "application/ui/ReopenListener.h"
#include "tests/support/TemporaryHome.h"

namespace {

TEST(ReopenListener, ASecondStartOpensThePanel) {
    TemporaryHome home;
    const std::string path = (home.root() / "reopen").string();
    EXPECT_FALSE(Launch::requestReopen(path)) << "nobody listens yet";
    std::ofstream(path) << "left by an earlier run";
    ReopenListener listener(QString::fromStdString(path));
    ASSERT_TRUE(listener.isListening()) << "a stale file is replaced";
    int reopened = 0;
    listener.onReopen = [&reopened] { ++reopened; };
    // Success here does not mean the callback has run, so events are processed until it has.
    ASSERT_TRUE(Launch::requestReopen(path));
    while (reopened == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(reopened, 1);
}

}  // namespace
