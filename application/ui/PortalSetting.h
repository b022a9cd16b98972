#pragma once
// PortalSetting: one of the desktop's settings as the XDG desktop portal
// (org.freedesktop.portal.Settings) publishes it — read once when made and
// followed through the portal's SettingChanged signal. Sandboxed and plain
// sessions of GNOME, KDE and others alike answer there. Without a session
// bus or a portal it reports nothing, and the caller keeps its default.
//
// Main thread only (the Qt main thread in the running program).

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

class PortalSetting : public QObject {
    Q_OBJECT

public:
    PortalSetting(QString group, QString key, QObject* parent = nullptr);

    /// Called with the setting's value, out of the portal's variants: when
    /// the first read answers and at every change.
    std::function<void(const QVariant&)> onValue;

    /// The portal wraps a value in one or two variants, depending on its
    /// version.
    static QVariant unwrap(QVariant value);

    /// The answer to the first read. A change announced before it is newer
    /// and wins.
    void readAnswered(const QVariant& value);

public slots:
    /// The portal's announcement of a changed setting (any setting).
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void deliver(const QVariant& value);

    const QString group_;
    const QString key_;
    bool changed_ = false;
};
