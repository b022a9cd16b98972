#include "application/ui/QtApplicationShell.h"

#include "application/ui/TrayStatusItem.h"

void QtApplicationShell::becomeAccessory() {
    // A tray program: closing the panel's window never ends it.
    application_.setQuitOnLastWindowClosed(false);
}

std::shared_ptr<MenuBarController::StatusItem> QtApplicationShell::makeStatusItem() {
    auto item = std::make_shared<TrayStatusItem>();
    item->setEditMenu(menu_);
    item->setBesideWindow(besideWindow_);
    return item;
}

void QtApplicationShell::terminate() { QCoreApplication::quit(); }
