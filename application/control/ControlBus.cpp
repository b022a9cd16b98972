/*
 * Puts the control surface on the session bus: start() registers the object, then claims the name,
 * and gives up with a log line where either fails. Property reads are built anew from the
 * surface's state on each call, as variant maps. Method calls go to the surface, and answer()
 * turns the outcome into a return value or an error reply. Changes travel the other way: the
 * surface calls onChange, and announce() sends the new values in one signal. The surface is
 * shared, so the callback set in the constructor must be cleared in the destructor.
 */
#include "application/control/ControlBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>

#include "platform/foundation/SystemLog.h"

using Property = ControlSurface::Property;

namespace {

// Reads the bytes as UTF-8, which is also what toStdString() writes on the way back in.
QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList texts(const std::vector<std::string>& list) {
    QStringList result;
    for (const auto& s : list) result << text(s);
    return result;
}

std::vector<std::string> strings(const QStringList& list) {
    std::vector<std::string> result;
    for (const auto& s : list) result.push_back(s.toStdString());
    return result;
}

// These must equal the Q_PROPERTY names in the header: a client merges the values of a change
// signal into those it read with GetAll by these keys.
QString propertyName(Property property) {
    switch (property) {
        case Property::apps:
            return QStringLiteral("Apps");
        case Property::devices:
            return QStringLiteral("Devices");
        case Property::systemOutput:
            return QStringLiteral("SystemOutput");
        case Property::playingTogether:
            return QStringLiteral("PlayingTogether");
        case Property::permission:
            return QStringLiteral("Permission");
        case Property::startsAtLogin:
            return QStringLiteral("StartsAtLogin");
    }
    return {};
}

}  // namespace

void ControlBus::registerTypes() {
    // The static's initialiser runs once however often this is called, so both the server and the
    // command-line client may call it freely.
    static const bool registered = [] {
        qDBusRegisterMetaType<QList<QVariantMap>>();
        return true;
    }();
    (void)registered;
}

std::unique_ptr<ControlBus> ControlBus::start(const std::shared_ptr<MenuBarController>& menuBar) {
    // Comes before the object is exported, since QtDBus can only marshal QList<QVariantMap> once
    // that type is registered.
    registerTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        SystemLog::log("[control] No session bus answers (" +
                       bus.lastError().message().toStdString() +
                       "); running without the control interface");
        return nullptr;
    }
    std::unique_ptr<ControlBus> control(new ControlBus(ControlSurface::make(menuBar)));
    // The object is registered before the name is claimed, so whoever sees the name appear can
    // call the object at once. Returning early destroys `control`, which also takes its callback
    // off the surface.
    if (!bus.registerObject(
            kPath, control.get(),
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
        SystemLog::log(std::string("[control] Could not serve ") + kPath + " on the session bus (" +
                       bus.lastError().message().toStdString() +
                       "); running without the control interface");
        return nullptr;
    }
    if (!bus.registerService(kService)) {
        bus.unregisterObject(kPath);
        // Asking for the owner only picks the wording of the log line; the claim has failed either
        // way. The owner may have left in the meantime, in which case the query has no valid
        // answer and the general line is logged.
        const auto owner = bus.interface()->serviceOwner(kService);
        if (owner.isValid() && !owner.value().isEmpty()) {
            SystemLog::log(std::string("[control] Another process (") +
                           owner.value().toStdString() + ") owns " + kService +
                           " on the session bus; running without the control interface");
        } else {
            SystemLog::log(std::string("[control] Could not own ") + kService +
                           " on the session bus (" + bus.lastError().message().toStdString() +
                           "); running without the control interface");
        }
        return nullptr;
    }
    SystemLog::log(std::string("[control] Listening on the session bus as ") + kService);
    return control;
}

ControlBus::ControlBus(std::shared_ptr<ControlSurface> surface) : surface_(std::move(surface)) {
    // Captures a bare `this`, so the callback must not outlive the object; the destructor clears
    // it.
    surface_->onChange = [this](const std::vector<Property>& changed) { announce(changed); };
}

ControlBus::~ControlBus() {
    // Cleared first: another holder may keep the surface alive, and a later change would then call
    // into a destroyed object. The name goes before the object, so no caller finds the name owned
    // with nothing behind it.
    surface_->onChange = nullptr;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
}

// MARK: - Properties

QList<QVariantMap> ControlBus::apps() const {
    QList<QVariantMap> result;
    for (const auto& app : surface_->state().apps) {
        QVariantMap entry;
        entry["id"] = text(app.id);
        entry["name"] = text(app.name);
        entry["playing"] = app.playing;
        // An app without outputs still gets the "outputs" key with an empty list, and
        // "followsSystem" is true for just that case.
        QList<QVariantMap> outputs;
        for (const auto& output : app.outputs) {
            outputs.push_back({{"uid", text(output.uid)},
                               {"name", text(output.name)},
                               {"present", output.present}});
        }
        // A QVariant takes this list type only through fromValue; the registered type lets it
        // travel nested as aa{sv}.
        entry["outputs"] = QVariant::fromValue(outputs);
        entry["followsSystem"] = app.outputs.empty();
        entry["playsOn"] = texts(app.playsOn);
        entry["destination"] = text(app.destination);
        entry["volume"] = app.volume;
        // D-Bus has no null value, so an optional that is not set is told by leaving its key out.
        // Clients must test for the key before they read it.
        if (app.status) entry["status"] = text(*app.status);
        if (app.notice) entry["notice"] = text(*app.notice);
        result.push_back(entry);
    }
    return result;
}

QList<QVariantMap> ControlBus::devices() const {
    QList<QVariantMap> result;
    for (const auto& device : surface_->state().devices) {
        QVariantMap entry;
        entry["uid"] = text(device.uid);
        entry["name"] = text(device.name);
        if (!device.transport.empty()) entry["transport"] = text(device.transport);
        entry["present"] = device.present;
        entry["virtual"] = device.isVirtual;
        // No "volume" key means the surface gave no volume for this device; a volume of 0 is still
        // sent.
        if (device.volume) entry["volume"] = *device.volume;
        entry["systemOutput"] = device.systemOutput;
        result.push_back(entry);
    }
    return result;
}

QVariantMap ControlBus::systemOutput() const {
    const auto& system = surface_->state().systemOutput;
    QVariantMap entry;
    entry["name"] = text(system.name);
    if (system.uid) entry["uid"] = text(*system.uid);
    entry["playsOn"] = texts(system.playsOn);
    return entry;
}

QVariantMap ControlBus::playingTogether() const {
    const auto& together = surface_->state().playingTogether;
    QVariantMap entry;
    entry["state"] = text(together.state);
    entry["members"] = texts(together.members);
    entry["active"] = texts(together.active);
    entry["waitingFor"] = texts(together.waitingFor);
    if (together.message) entry["message"] = text(*together.message);
    return entry;
}

QString ControlBus::permission() const {
    return text(surface_->state().permission);
}

bool ControlBus::startsAtLogin() const {
    return surface_->state().startsAtLogin;
}

// Uses the same getters as the property reads, so a change signal and a GetAll made at the same
// moment carry equal values. The two list properties need fromValue; the others convert to
// QVariant by themselves.
QVariant ControlBus::value(Property property) const {
    switch (property) {
        case Property::apps:
            return QVariant::fromValue(apps());
        case Property::devices:
            return QVariant::fromValue(devices());
        case Property::systemOutput:
            return systemOutput();
        case Property::playingTogether:
            return playingTogether();
        case Property::permission:
            return permission();
        case Property::startsAtLogin:
            return startsAtLogin();
    }
    return {};
}

void ControlBus::announce(const std::vector<Property>& changed) {
    QVariantMap values;
    // Values are read here, when the signal is built, not when the change happened. The map keeps
    // one entry per property, so a property listed twice in `changed` is sent once.
    for (const auto property : changed) values.insert(propertyName(property), value(property));
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    // The standard signature is sa{sv}as: interface, changed values, and names of properties
    // changed without a value. The last list is empty because the values are sent along.
    signal << QString(kInterface) << values << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

// MARK: - Methods

QString ControlBus::answer(const ControlSurface::Outcome& outcome) {
    // sendErrorReply works only while a bus call is being delivered to this object. It also marks
    // the reply as delayed, so QtDBus does not send the text returned below as a second answer.
    if (outcome.error)
        sendErrorReply(kErrorPrefix + text(outcome.error->name), text(outcome.error->message));
    return text(outcome.id);
}

QString ControlBus::SetAppOutputs(const QString& app, const QStringList& devices) {
    return answer(surface_->setAppOutputs(app.toStdString(), strings(devices)));
}

QString ControlBus::AddAppOutput(const QString& app, const QString& device) {
    return answer(surface_->addAppOutput(app.toStdString(), device.toStdString()));
}

QString ControlBus::RemoveAppOutput(const QString& app, const QString& device) {
    return answer(surface_->removeAppOutput(app.toStdString(), device.toStdString()));
}

QString ControlBus::FollowSystem(const QString& app) {
    return answer(surface_->followSystem(app.toStdString()));
}

QString ControlBus::SetAppVolume(const QString& app, double percent) {
    return answer(surface_->setAppVolume(app.toStdString(), percent));
}

QString ControlBus::SetDeviceVolume(const QString& device, double percent) {
    return answer(surface_->setDeviceVolume(device.toStdString(), percent));
}

void ControlBus::PlayTogether(const QStringList& devices) {
    // The slot returns nothing, so success is an empty reply; answer() is still needed to send an
    // error.
    answer(surface_->playTogether(strings(devices)));
}

void ControlBus::StopPlayingTogether() {
    answer(surface_->stopPlayingTogether());
}

void ControlBus::SetStartAtLogin(bool enabled) {
    answer(surface_->setStartAtLogin(enabled));
}

void ControlBus::CheckForUpdates() {
    answer(surface_->checkForUpdates());
}

void ControlBus::OpenPanel() {
    answer(surface_->openPanel());
}

void ControlBus::Quit() {
    answer(surface_->quit());
}
