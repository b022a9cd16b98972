/*
 * Hands Launch::runHeadless() the callbacks that run Qt's event loop, quit it and start the
 * control bus. The handle the bus returns is held until the loop ends, then released before audio
 * work stops.
 */
#include "application/control/HeadlessControl.h"

#include <QCoreApplication>

#include "application/control/ControlBus.h"
#include "application/launch/Launch.h"
#include "application/ui/QtRunLoopDriver.h"
#include "platform/dispatch/RunLoop.h"

namespace HeadlessControl {

int run(const std::vector<std::string>& arguments) {
    // Qt keeps argc and argv for the application's life.
    static int argc = 1;
    static char name[] = "vantrel";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));
    Launch::Headless headless;
    headless.run = [] {
        // Made inside the callback because runHeadless() installs the main run loop first; it
        // lives until exec() returns.
        QtRunLoopDriver driver(RunLoop::main());
        QCoreApplication::exec();
    };
    headless.stop = [] { QCoreApplication::quit(); };
    headless.serve =
        [](const std::shared_ptr<MenuBarController>& menuBar) -> std::shared_ptr<void> {
        return ControlBus::start(menuBar);
    };
    return Launch::runHeadless(arguments, headless);
}

}  // namespace HeadlessControl
