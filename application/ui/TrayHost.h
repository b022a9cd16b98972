#pragma once
// TrayHost: whether the desktop offers a tray for the status item, followed
// while the program runs. Qt answers whether a tray is there but never says
// when that changes (a panel restarts, a tray host starts after the program,
// one quits), so the answer is asked for again every few seconds. Where the
// tray is a StatusNotifierItem host, the watcher's name on the session bus
// tells at once: its owner leaving is the tray leaving, and a new owner is a
// watcher that knows no items yet, with which the item must register again.
// While a watcher holds the name there is no asking on a timer: there Qt
// answers over a bus connection of its own, opened and closed at each
// question, which every program on the bus hears about.
//
// Main thread only.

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

    /// `available` says whether a tray is there now (Qt's answer by default).
    explicit TrayHost(std::function<bool()> available = {}, QObject* parent = nullptr);

    bool present() const { return present_; }

    /// The tray came or went.
    std::function<void(bool present)> onChange;
    /// Another StatusNotifierWatcher took the watcher's name.
    std::function<void()> onNewWatcher;

    /// Asks again now; the timer does so every kCheckMilliseconds.
    void check();
    int checkInterval() const { return timer_.interval(); }
    /// Asking on the timer (no watcher holds the name).
    bool polling() const { return timer_.isActive(); }

public slots:
    /// The session bus's word that the watcher's name changed hands.
    void watcherOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

private:
    void pollUnlessWatched(bool watched);

    std::function<bool()> available_;
    bool present_ = false;
    QTimer timer_;
    QDBusServiceWatcher* watcher_ = nullptr;
};
