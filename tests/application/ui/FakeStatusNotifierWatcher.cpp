/*
 * Runs a tray watcher on a thread of its own: the constructor opens a named bus connection,
 * exports an object on it, moves that object to the thread and claims the service name. Bus calls
 * then land in the object's slots there, while tests read the results from their own thread. The
 * item list, the counters and the host flag are therefore shared under mutex_. Tearing down goes
 * in a fixed order: object, connection, thread.
 */
#include "tests/application/ui/FakeStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <atomic>

namespace {

const QString kService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const QString& address, bool hostRegistered)
    : hostRegistered_(hostRegistered) {
    // A name of its own for each instance, such as fake-status-notifier-watcher-1, because
    // connectToBus hands back the existing connection when the name is already in use.
    static std::atomic<int> count{0};
    name_ = QStringLiteral("fake-status-notifier-watcher-%1").arg(++count);
    auto bus = QDBusConnection::connectToBus(address, name_);
    object_ = new FakeStatusNotifierWatcherObject(*this);
    // Exported before it moves: the connection gives it a child of its own.
    bus.registerObject(kPath, object_,
                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                           QDBusConnection::ExportAllProperties);
    thread_.start();
    object_->moveToThread(&thread_);
    if (!bus.isConnected()) return;
    const auto reply = bus.interface()->registerService(kService, QDBusConnectionInterface::ReplaceExistingService,
                                                        QDBusConnectionInterface::AllowReplacement);
    // The answer at construction only; a later fake taking the name over does not reset it.
    ownsName_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // Gone from the bus and deleted where it lives, before the bus goes.
    QMetaObject::invokeMethod(
        object_,
        [this] {
            QDBusConnection(name_).unregisterObject(kPath);
            delete object_;
        },
        Qt::BlockingQueuedConnection);
    QDBusConnection::disconnectFromBus(name_);
    thread_.quit();
    thread_.wait();
}

bool FakeStatusNotifierWatcher::isHostRegistered() const {
    const std::lock_guard lock(mutex_);
    return hostRegistered_;
}

QStringList FakeStatusNotifierWatcher::items() const {
    const std::lock_guard lock(mutex_);
    return items_;
}

int FakeStatusNotifierWatcher::registrations() const {
    const std::lock_guard lock(mutex_);
    return registrations_;
}

void FakeStatusNotifierWatcher::setHostRegistered(bool registered) {
    {
        // Released before the blocking call below: a bus call waiting for mutex_ on the watcher's
        // thread would otherwise never let that call run.
        const std::lock_guard lock(mutex_);
        hostRegistered_ = registered;
    }
    // Signals go out from the thread the watcher answers on.
    QMetaObject::invokeMethod(
        object_, [this, registered] { object_->announceHost(registered); }, Qt::BlockingQueuedConnection);
}

// Property reads from the bus come through here and are counted; a test reading the flag from the
// fake itself is not.
bool FakeStatusNotifierWatcherObject::isHostRegistered() const {
    const std::lock_guard lock(fake_.mutex_);
    ++fake_.hostQuestions_;
    return fake_.hostRegistered_;
}

int FakeStatusNotifierWatcher::hostQuestions() const {
    const std::lock_guard lock(mutex_);
    return hostQuestions_;
}

QStringList FakeStatusNotifierWatcherObject::items() const { return fake_.items(); }

void FakeStatusNotifierWatcherObject::announceHost(bool registered) {
    if (registered) {
        emit StatusNotifierHostRegistered();
    } else {
        emit StatusNotifierHostUnregistered();
    }
}

void FakeStatusNotifierWatcherObject::RegisterStatusNotifierItem(const QString& service) {
    {
        // Duplicates are kept: the same service registering twice gives two entries and a count of
        // 2.
        const std::lock_guard lock(fake_.mutex_);
        ++fake_.registrations_;
        fake_.items_.append(service);
    }
    emit StatusNotifierItemRegistered(service);
}

void FakeStatusNotifierWatcherObject::RegisterStatusNotifierHost(const QString&) {
    {
        const std::lock_guard lock(fake_.mutex_);
        fake_.hostRegistered_ = true;
    }
    announceHost(true);
}
