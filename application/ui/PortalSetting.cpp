/*
 * Reads one desktop setting from the settings portal on the session bus and follows its changes.
 * The constructor subscribes to the change signal and sends an asynchronous Read; both paths end
 * in deliver(), which unwraps the value for onValue.
 */
#include "application/ui/PortalSetting.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");

}  // namespace

PortalSetting::PortalSetting(QString group, QString key, QObject* parent)
    : QObject(parent), group_(std::move(group)), key_(std::move(key)) {
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus onValue is never called.
    if (!bus.isConnected()) return;
    // Subscribing before the Read leaves no gap in which a change could be missed.
    bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    auto message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
    message << group_ << key_;
    auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QVariant> reply = *call;
        // No portal, or the setting is not in it: the desktop says nothing.
        if (!reply.isError()) readAnswered(reply.value());
        call->deleteLater();
    });
}

// Peels nested D-Bus variants: a variant holding a variant holding 1 gives 1.
QVariant PortalSetting::unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

void PortalSetting::readAnswered(const QVariant& value) {
    // A change signal that came first is newer than this answer, so the answer is dropped.
    if (!changed_) deliver(value);
}

void PortalSetting::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // The signal covers every setting of the portal.
    if (group != group_ || key != key_) return;
    changed_ = true;
    deliver(value.variant());
}

void PortalSetting::deliver(const QVariant& value) {
    if (onValue) onValue(unwrap(value));
}
