#pragma once
// TrayHost: whether the desktop offers a tray for the status item, followed
// while the program runs. Qt answers whether a tray is there but never says
// when that changes (a panel restarts, a tray host starts after the program,
// one quits), so the answer is asked for again every few seconds.
//
// Where the tray is a StatusNotifierItem host, the watcher on the session bus
// tells at once: the hosts that come and go (on some desktops the watcher
// and the host that shows the items are different programs, and the host
// may leave while the watcher stays), and its name changing hands. A watcher
// with no host is no tray. Its owner leaving is the tray leaving, and a new
// owner is a watcher that knows no items yet, with which the item must
// register again. While a watcher with a host is there, there is no asking
// on a timer: there Qt answers over a bus connection of its own, opened and
// closed at each question, which every program on the bus hears about.
//
// Main thread only.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class QDBusServiceWatcher;

class TrayHost : public QObject {
    Q_OBJECT

public:
    static constexpr int kCheckMilliseconds = 2000;
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

    /// `available` says whether a tray is there now (Qt's answer by
    /// default); `bus` is where a StatusNotifierWatcher would be.
    explicit TrayHost(std::function<bool()> available = {}, QDBusConnection bus = QDBusConnection::sessionBus(),
                      QObject* parent = nullptr);

    bool present() const { return present_; }

    /// The tray came or went.
    std::function<void(bool present)> onChange;
    /// Another StatusNotifierWatcher took the watcher's name.
    std::function<void()> onNewWatcher;

    /// Asks again now; the timer does so every kCheckMilliseconds.
    void check();
    int checkInterval() const { return timer_.interval(); }
    /// Asking on the timer (no tray, or no watcher that says when it goes).
    bool polling() const { return timer_.isActive(); }
    /// A question to the watcher is on its way.
    bool askingWatcherForTesting() const { return answered_ != asked_; }

public slots:
    /// The session bus's word that the watcher's name changed hands.
    void watcherOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

private slots:
    void hostRegistered();
    void hostUnregistered();

private:
    /// Asks the watcher whether a host is registered; its answer decides.
    void askWatcher();
    void setPresent(bool present);
    void pollUnlessWatched();

    std::function<bool()> available_;
    QDBusConnection bus_;
    bool present_ = false;
    bool watched_ = false;
    /// Counts the questions to the watcher, so that only the latest answer counts.
    quint64 asked_ = 0;
    quint64 answered_ = 0;
    QTimer timer_;
    QDBusServiceWatcher* watcher_ = nullptr;
};
