#include "application/ui/TrayHost.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSystemTrayIcon>

namespace {

const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

}  // namespace

TrayHost::TrayHost(std::function<bool()> available, QDBusConnection bus, QObject* parent)
    : QObject(parent), available_(std::move(available)), bus_(std::move(bus)) {
    if (!available_) available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    present_ = available_();
    connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    timer_.setInterval(kCheckMilliseconds);
    if (bus_.isConnected()) {
        const QString service = QString::fromLatin1(kWatcherService);
        watcher_ = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHost::watcherOwnerChanged);
        // Subscribed by the well-known name: whoever holds it is heard.
        const QString path = QString::fromLatin1(kWatcherPath);
        bus_.connect(service, path, kWatcherInterface, QStringLiteral("StatusNotifierHostRegistered"), this,
                     SLOT(hostRegistered()));
        bus_.connect(service, path, kWatcherInterface, QStringLiteral("StatusNotifierHostUnregistered"), this,
                     SLOT(hostUnregistered()));
        watched_ = bus_.interface() && bus_.interface()->isServiceRegistered(service);
        if (watched_) askWatcher();
    }
    pollUnlessWatched();
}

void TrayHost::pollUnlessWatched() {
    // A watcher says when its host goes, not always when one comes (one
    // may also come before the tray Qt would show the item in).
    if (watched_ && present_) {
        timer_.stop();
    } else if (!timer_.isActive()) {
        timer_.start();
    }
}

void TrayHost::setPresent(bool present) {
    const bool changed = present != present_;
    present_ = present;
    pollUnlessWatched();
    if (changed && onChange) onChange(present_);
}

void TrayHost::check() { setPresent(available_()); }

void TrayHost::askWatcher() {
    const quint64 question = ++asked_;
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        if (question != asked_) return;
        answered_ = question;
        if (!watched_) return;
        const QDBusPendingReply<QDBusVariant> reply = *answered;
        if (reply.isError() || reply.value().variant().typeId() != QMetaType::Bool) {
            // A watcher that does not say: Qt's answer, as without one.
            check();
            return;
        }
        setPresent(reply.value().variant().toBool());
    });
}

void TrayHost::hostRegistered() {
    if (watched_) setPresent(true);
}

// One host leaving may leave others: the watcher knows.
void TrayHost::hostUnregistered() {
    if (watched_) askWatcher();
}

void TrayHost::watcherOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner) {
    if (service != QLatin1String(kWatcherService)) return;
    watched_ = !newOwner.isEmpty();
    if (!watched_) {
        answered_ = ++asked_;  // an answer still on its way is the old watcher's
        check();
        return;
    }
    // A new watcher knows none of the items the old one had. Where the tray
    // comes back the item shows afresh and registers anyway; where it never
    // left (another took the name over) it must tell the new one.
    if (!oldOwner.isEmpty() && present_ && onNewWatcher) onNewWatcher();
    pollUnlessWatched();
    askWatcher();
}
