#pragma once
// QtApplicationShell: the application framework as the delegate sees it, on
// Qt: no taskbar entry (nothing but the tray and the panel), the Edit menu's
// shortcuts in the panel, the tray status item, and quitting through Qt's
// own path (aboutToQuit follows).

#include <QApplication>
#include <QRect>
#include <functional>
#include <memory>

#include "application/launch/AppDelegate.h"

class TrayStatusItem;

class QtApplicationShell : public AppDelegate::Application {
public:
    explicit QtApplicationShell(QApplication& application) : application_(application) {}

    void becomeAccessory() override;
    void setMainMenu(const AppDelegate::Menu& menu) override { menu_ = menu; }
    /// The frame of the platform's own window, for the panel to open beside
    /// it (see PanelWindow::besideWindow).
    void setBesideWindow(std::function<QRect()> frame) { besideWindow_ = std::move(frame); }
    std::shared_ptr<MenuBarController::StatusItem> makeStatusItem() override;
    void terminate() override;

private:
    QApplication& application_;
    AppDelegate::Menu menu_;
    std::function<QRect()> besideWindow_;
};
