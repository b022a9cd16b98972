/*
 * Joins the tray icon, the panel and the desktop watchers to the controller's callbacks, which are
 * checked at each event because they are set after construction. hasTray_ decides whether the
 * panel opens at the icon or as a window. It starts from one check, and if that finds no tray, a
 * timer repeats it until one appears.
 */
#include "application/ui/TrayStatusItem.h"

#include "platform/foundation/SystemLog.h"

// The tray icon as the menu-bar icon's button.
class TrayStatusItem::Button : public StatusButton {
public:
    explicit Button(QSystemTrayIcon& tray) : tray_(tray) {}
    void setImage(const std::optional<StatusImage>& image) override { tray_.setIcon(image ? image->icon : QIcon()); }
    void setToolTip(const QString& text) override { tray_.setToolTip(text); }

private:
    QSystemTrayIcon& tray_;
};

TrayStatusItem::TrayStatusItem() : button_(std::make_shared<Button>(tray_)), icon_(MenuBarIcon::make(button_)) {
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click counts; double clicks, middle clicks and context requests are
        // ignored.
        if (reason != QSystemTrayIcon::Trigger || !onButtonClick) return;
        // The click that took the focus from the open panel closed it.
        if (panel_.justLostFocus()) return;
        onButtonClick();
    });
    panel_.onClose = [this] {
        if (onPopoverClose) onPopoverClose();
    };
    reduceMotion_.onChange = [this] {
        if (onDisplayOptionsChange) onDisplayOptionsChange();
    };
    colorScheme_.onChange = [this] { panel_.setDark(colorScheme_.dark()); };
    connect(&trayCheck_, &QTimer::timeout, this, [this] { checkForTray(); });
    hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (hasTray_) {
        tray_.show();
    } else {
        SystemLog::log("[launch] No system tray here; the panel opens as a window");
        trayCheck_.start(kTrayCheckMilliseconds);
        // Shown once the controller exists and asks for it.
        QMetaObject::invokeMethod(
            this, [this] { if (onButtonClick && !panel_.isOpen()) onButtonClick(); }, Qt::QueuedConnection);
    }
}

TrayStatusItem::~TrayStatusItem() { icon_->stop(); }

void TrayStatusItem::checkForTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayCheck_.stop();
    hasTray_ = true;
    tray_.show();
    SystemLog::log("[launch] A system tray appeared; the panel opens from it");
    panel_.close();
}

void TrayStatusItem::updateIcon(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion) {
    icon_->update(playback, hasUpdate, reduceMotion);
}

void TrayStatusItem::stopIcon() { icon_->stop(); }

void TrayStatusItem::showPopover(const MenuBarController::PopoverContent& content, bool animates) {
    // Set at each opening too, since the handler above covers only later changes of the scheme.
    panel_.setDark(colorScheme_.dark());
    // Without a tray the rectangle is empty and the third argument asks for the window form.
    panel_.open(content, hasTray_ ? tray_.geometry() : QRect(), !hasTray_, animates);
}
