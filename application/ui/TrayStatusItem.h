#pragma once
// TrayStatusItem: the status item on a Linux desktop — a tray icon
// (StatusNotifierItem or XEmbed, through Qt) whose click toggles the panel,
// with the menu-bar icon's image and tooltip. Where no tray exists it says
// so once in the log and the panel stands in as a small normal window; it
// moves to the tray as soon as one appears, and back to the window (saying
// so once) when the tray goes away, so the panel is never out of reach.
//
// Main thread only.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "application/menubar/MenuBarController.h"
#include "application/ui/ColorScheme.h"
#include "application/ui/MenuBarIcon.h"
#include "application/ui/PanelWindow.h"
#include "application/ui/ReduceMotion.h"
#include "application/ui/TrayHost.h"

class TrayStatusItem : public QObject, public MenuBarController::StatusItem {
public:
    /// `trayAvailable` says whether the desktop has a tray now (Qt's answer
    /// by default); `bus` is where a StatusNotifierItem watcher would be.
    explicit TrayStatusItem(std::function<bool()> trayAvailable = {},
                            QDBusConnection bus = QDBusConnection::sessionBus());
    ~TrayStatusItem() override;

    bool hasButton() const override { return true; }
    void updateIcon(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion) override;
    void stopIcon() override;
    bool reduceMotion() const override { return reduceMotion_.value(); }
    bool isPopoverShown() const override { return panel_.isOpen(); }
    void showPopover(const MenuBarController::PopoverContent& content, bool animates) override;
    void closePopover() override { panel_.close(); }
    bool popoverIsWindow() const override { return !host_.present(); }

    void setEditMenu(const AppDelegate::Menu& menu) { panel_.setEditMenu(menu); }
    /// See PanelWindow::besideWindow.
    void setBesideWindow(std::function<QRect()> frame) { panel_.besideWindow = std::move(frame); }

    /// The panel's foreground colour, which the icon is drawn in: the one
    /// the tray itself gives (an XEmbed tray's _NET_SYSTEM_TRAY_COLORS).
    /// Otherwise a guess, with a halo so that the icon reads on a dark
    /// panel and a light one alike (desktops that prefer light draw dark
    /// panels too): light on a desktop that prefers dark, dark on one that
    /// prefers light, and where the desktop says nothing, the text colour of
    /// the palette the desktop gives the program.
    static IconInk ink(std::optional<QColor> trayForeground, std::optional<bool> desktopDark, const QPalette& palette);
    ColorScheme& colorSchemeForTesting() { return colorScheme_; }
    const PanelWindow& panelForTesting() const { return panel_; }
    TrayHost& trayHostForTesting() { return host_; }
    const QSystemTrayIcon& trayIconForTesting() const { return tray_; }
    bool inTray() const { return host_.present() && tray_.isVisible(); }

protected:
    /// A new palette for the program re-inks the icon.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Button;
    void moveToTray();
    void leaveTray();
    void followInk();

    QSystemTrayIcon tray_;
    std::shared_ptr<Button> button_;
    std::shared_ptr<MenuBarIcon> icon_;
    PanelWindow panel_;
    ReduceMotion reduceMotion_;
    ColorScheme colorScheme_;
    TrayHost host_;
};
