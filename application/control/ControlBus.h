#pragma once
// ControlBus: the control interface on the session bus. It owns the name
// app.qoval.Vantrel while the program runs and serves the object
// /app/qoval/Vantrel with the interface app.qoval.Vantrel1: the properties
// Apps, Devices, SystemOutput, PlayingTogether, Permission and StartsAtLogin
// (each change
// announced with org.freedesktop.DBus.Properties.PropertiesChanged, so no
// one polls) and the panel's actions as methods. What each does is
// ControlSurface's; this adds only the bus: names, types, error replies
// ("app.qoval.Vantrel1.Error." and the kind).
//
// Threads: QtDBus reads the bus on a thread of its own and delivers each
// call to this object as an event on the main thread, where the main run
// loop is served from Qt's event loop (QtRunLoopDriver), both with the
// interface and headless. Every method therefore runs on the main thread,
// as the controllers it calls require, and the answer goes out when it
// returns. Made, used and destroyed on the main thread.

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

#include "application/control/ControlSurface.h"

class MenuBarController;

class ControlBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.qoval.Vantrel1")
    Q_PROPERTY(QList<QVariantMap> Apps READ apps)
    Q_PROPERTY(QList<QVariantMap> Devices READ devices)
    Q_PROPERTY(QVariantMap SystemOutput READ systemOutput)
    Q_PROPERTY(QVariantMap PlayingTogether READ playingTogether)
    Q_PROPERTY(QString Permission READ permission)
    Q_PROPERTY(bool StartsAtLogin READ startsAtLogin)

public:
    static constexpr const char* kService = "app.qoval.Vantrel";
    static constexpr const char* kPath = "/app/qoval/Vantrel";
    static constexpr const char* kInterface = "app.qoval.Vantrel1";
    static constexpr const char* kErrorPrefix = "app.qoval.Vantrel1.Error.";

    /// Serves `menuBar` on the session bus. Where no session bus answers, or
    /// another process owns the name, says so in one "[control] " line and
    /// returns nothing: the program runs on without it.
    static std::unique_ptr<ControlBus> start(const std::shared_ptr<MenuBarController>& menuBar);
    /// Gives the name up.
    ~ControlBus() override;

    QList<QVariantMap> apps() const;
    QList<QVariantMap> devices() const;
    QVariantMap systemOutput() const;
    QVariantMap playingTogether() const;
    QString permission() const;
    bool startsAtLogin() const;

    /// The registered D-Bus types (aa{sv}); once, before the first use.
    static void registerTypes();

public slots:
    // Each returns the identifier or UID of what it acted on.
    QString SetAppOutputs(const QString& app, const QStringList& devices);
    QString AddAppOutput(const QString& app, const QString& device);
    QString RemoveAppOutput(const QString& app, const QString& device);
    QString FollowSystem(const QString& app);
    QString SetAppVolume(const QString& app, double percent);
    QString SetDeviceVolume(const QString& device, double percent);
    void PlayTogether(const QStringList& devices);
    void StopPlayingTogether();
    void SetStartAtLogin(bool enabled);
    void CheckForUpdates();
    void OpenPanel();
    void Quit();

private:
    explicit ControlBus(std::shared_ptr<ControlSurface> surface);
    QString answer(const ControlSurface::Outcome& outcome);
    void announce(const std::vector<ControlSurface::Property>& changed);
    QVariant value(ControlSurface::Property property) const;

    std::shared_ptr<ControlSurface> surface_;
};
