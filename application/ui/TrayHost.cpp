#include "application/ui/TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

TrayHost::TrayHost(std::function<bool()> available, QObject* parent)
    : QObject(parent), available_(std::move(available)) {
    if (!available_) available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    present_ = available_();
    connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    timer_.setInterval(kCheckMilliseconds);
    bool watched = false;
    const auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcher_ = new QDBusServiceWatcher(QString::fromLatin1(kWatcherService), bus,
                                           QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHost::watcherOwnerChanged);
        watched = bus.interface() && bus.interface()->isServiceRegistered(QString::fromLatin1(kWatcherService));
    }
    pollUnlessWatched(watched);
}

void TrayHost::pollUnlessWatched(bool watched) {
    if (watched) {
        timer_.stop();
    } else if (!timer_.isActive()) {
        timer_.start();
    }
}

void TrayHost::check() {
    const bool now = available_();
    if (now == present_) return;
    present_ = now;
    if (onChange) onChange(present_);
}

void TrayHost::watcherOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner) {
    if (service != QLatin1String(kWatcherService)) return;
    Q_UNUSED(oldOwner);
    pollUnlessWatched(!newOwner.isEmpty());
    const bool was = present_;
    check();
    // A new watcher knows none of the items the old one had. Where the tray
    // just came back the item shows afresh and registers anyway; where it
    // never left (another took the name over) it must tell the new one.
    if (was && present_ && !newOwner.isEmpty() && onNewWatcher) onNewWatcher();
}
