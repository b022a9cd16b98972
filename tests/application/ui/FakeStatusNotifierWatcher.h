#pragma once
// A StatusNotifierWatcher of the tests' own on a private session bus: it
// holds the watcher's name (letting a later one take it over), says whether
// a host is registered and announces hosts coming and going, and counts the
// items that register with it. It answers on a thread of its own, so that a
// test may wait for a program it started while the program asks it.

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <mutex>

class FakeStatusNotifierWatcher;

/// What the fake exports on the bus, living on the fake's thread.
class FakeStatusNotifierWatcherObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit FakeStatusNotifierWatcherObject(FakeStatusNotifierWatcher& fake) : fake_(fake) {}
    bool isHostRegistered() const;
    QStringList items() const;
    int protocolVersion() const { return 0; }
    void announceHost(bool registered);

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString& service);

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
    void StatusNotifierHostUnregistered();

private:
    FakeStatusNotifierWatcher& fake_;
};

class FakeStatusNotifierWatcher {
public:
    /// Connects to the bus at `address` and takes the watcher's name, from
    /// another fake if one holds it.
    FakeStatusNotifierWatcher(const QString& address, bool hostRegistered);
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    /// Whether it took the name.
    bool ownsName() const { return ownsName_; }
    bool isHostRegistered() const;
    QStringList items() const;
    /// How many RegisterStatusNotifierItem calls arrived.
    int registrations() const;
    /// How often it was asked whether a host is registered.
    int hostQuestions() const;

    /// A host registers or leaves, and the watcher says so.
    void setHostRegistered(bool registered);

private:
    friend class FakeStatusNotifierWatcherObject;

    QString name_;
    QThread thread_;
    FakeStatusNotifierWatcherObject* object_ = nullptr;
    bool ownsName_ = false;
    mutable std::mutex mutex_;
    bool hostRegistered_;
    QStringList items_;
    int registrations_ = 0;
    int hostQuestions_ = 0;
};
