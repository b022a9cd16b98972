#pragma once
// A session bus of one test's own: a dbus-daemon listening in a temporary
// folder, ended with the test. Nothing on the desktop the tests run under
// hears it or answers on it.

#include <QDBusConnection>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/support/ChildProcess.h"

class PrivateSessionBus {
public:
    static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
    static bool installed() { return access(kDaemon, X_OK) == 0; }

    PrivateSessionBus() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bus-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        const auto socket = (folder_ / "bus").string();
        address_ = QStringLiteral("unix:path=") + QString::fromStdString(socket);
        daemon_ = std::make_unique<ChildProcess>(
            kDaemon,
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address_.toStdString()});
        // It listens once it has read its configuration; give it ten seconds.
        for (int i = 0; i < 1000 && !ready(); ++i) usleep(10'000);
    }
    ~PrivateSessionBus() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    /// For DBUS_SESSION_BUS_ADDRESS.
    const QString& address() const { return address_; }
    bool ready() const {
        const QString name = QStringLiteral("private-session-bus-probe");
        const bool connected = QDBusConnection::connectToBus(address_, name).isConnected();
        QDBusConnection::disconnectFromBus(name);
        return connected;
    }
    /// A connection of its own, named `name` (its unique name on the bus).
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

private:
    std::filesystem::path folder_;
    QString address_;
    std::unique_ptr<ChildProcess> daemon_;
};
