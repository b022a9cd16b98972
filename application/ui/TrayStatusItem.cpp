#include "application/ui/TrayStatusItem.h"

#include <QEvent>
#include <QGuiApplication>

#include "application/ui/TrayColors.h"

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

TrayStatusItem::TrayStatusItem(std::function<bool()> trayAvailable, QDBusConnection bus)
    : button_(std::make_shared<Button>(tray_)),
      icon_(MenuBarIcon::make(button_)),
      host_(std::move(trayAvailable), std::move(bus)) {
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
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
    colorScheme_.onDesktopChange = [this] { followInk(); };
    QCoreApplication::instance()->installEventFilter(this);
    followInk();
    host_.onChange = [this](bool present) { present ? moveToTray() : leaveTray(); };
    // The new watcher knows nothing of the item: shown afresh, it registers.
    host_.onNewWatcher = [this] {
        tray_.hide();
        tray_.show();
    };
    // The image is there before the item shows: a tray shows an item
    // without one as an empty slot (and Qt warns).
    icon_->update(AudioPlaybackState::idle, false, reduceMotion_.value());
    if (host_.present()) {
        tray_.show();
    } else {
        SystemLog::log("[launch] No system tray here; the panel opens as a window");
        // Shown once the controller exists and asks for it.
        QMetaObject::invokeMethod(
            this, [this] { if (onButtonClick && !panel_.isOpen()) onButtonClick(); }, Qt::QueuedConnection);
    }
}

TrayStatusItem::~TrayStatusItem() { icon_->stop(); }

IconInk TrayStatusItem::ink(std::optional<QColor> trayForeground, std::optional<bool> desktopDark,
                            const QPalette& palette) {
    if (trayForeground && trayForeground->isValid()) return IconInk(*trayForeground);
    // The popover's own foreground colours, which read well on either.
    const QColor light(0xEC, 0xF5, 0xFC);
    const QColor dark(0x19, 0x31, 0x49);
    if (desktopDark == true) return IconInk(light, dark);
    if (desktopDark == false) return IconInk(dark, light);
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    return IconInk(text, text.lightnessF() < 0.5 ? light : dark);
}

void TrayStatusItem::followInk() {
    icon_->setInk(ink(TrayColors::foregroundHere(), colorScheme_.desktopDark(), QGuiApplication::palette()));
}

bool TrayStatusItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) followInk();
    return QObject::eventFilter(watched, event);
}

void TrayStatusItem::moveToTray() {
    followInk();  // the new tray may say its colours
    tray_.show();
    SystemLog::log("[launch] A system tray appeared; the panel opens from it");
    panel_.close();
}

void TrayStatusItem::leaveTray() {
    tray_.hide();
    SystemLog::log("[launch] The system tray went away; the panel opens as a window");
    // A panel open under the icon that is gone becomes the window.
    panel_.close();
    if (onButtonClick) onButtonClick();
}

void TrayStatusItem::updateIcon(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion) {
    icon_->update(playback, hasUpdate, reduceMotion);
}

void TrayStatusItem::stopIcon() { icon_->stop(); }

void TrayStatusItem::showPopover(const MenuBarController::PopoverContent& content, bool animates) {
    panel_.setDark(colorScheme_.dark());
    const bool inTray = host_.present();
    panel_.open(content, inTray ? tray_.geometry() : QRect(), !inTray, animates);
}
