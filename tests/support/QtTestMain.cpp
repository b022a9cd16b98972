// The test program's main for suites that need Qt's GUI classes: one
// application object on the offscreen platform (no display needed, the
// software renderer, the same pixels everywhere) and no session bus, so that
// the desktop the tests run under cannot answer for the desktop they make.
// The panel's bundled font is loaded as the program loads it.
#include <gtest/gtest.h>

#include <QApplication>

#include "application/ui/BundledFont.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-tests-have-no-session-bus");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    BundledFont::install();
    return RUN_ALL_TESTS();
}
