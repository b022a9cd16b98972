#pragma once
// ReduceMotion: whether the user asked for less motion on screen, which
// stops the menu-bar animation. The program's setting "ReduceMotion" (true
// or false) decides when it is set; otherwise the desktop does: GNOME's
// "enable-animations" (read through the desktop portal, where sandboxed and
// plain sessions alike find it) and KDE's animation speed (an
// AnimationDurationFactor of 0 in kdeglobals); either asking is enough. Both
// desktop sources are followed live; onChange announces a change of either.
// The setting is read at every use.
//
// Main thread only (the Qt main thread in the running program).

#include <QDBusVariant>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "application/ui/PortalSetting.h"

class ReduceMotion : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kDefaultsKey = "ReduceMotion";

    explicit ReduceMotion(QObject* parent = nullptr);

    /// The setting is read afresh on every call, so a change of it shows at
    /// the next icon update.
    bool value() const;
    std::function<void()> onChange;

    /// GNOME's wish from the portal's value of "enable-animations".
    static std::optional<bool> fromEnableAnimations(const QVariant& value);
    /// KDE's wish read from a kdeglobals file: set when the file names an
    /// animation speed.
    static std::optional<bool> fromKdeGlobals(const QString& path);
    static QString kdeGlobalsPath();

public slots:
    /// The portal's announcement of a changed setting.
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void readKde();
    void watchKde();
    void setDesktop(std::optional<bool>& source, std::optional<bool> value);

    std::optional<bool> gnome_;
    std::optional<bool> kde_;
    QFileSystemWatcher watcher_;
    mutable bool reportedSetting_ = false;
    PortalSetting animations_;
};
