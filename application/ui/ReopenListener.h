#pragma once
// ReopenListener: hears a second start of the program (Launch::requestReopen)
// on a local socket only this user can reach, and reports it, as opening a
// running application again does; then answers whether the panel is open,
// so that the second start can say so. Main thread only.

#include <QLocalServer>
#include <functional>

class ReopenListener : public QObject {
public:
    /// Listens at `path`; a socket left there by an earlier run is replaced
    /// (the caller holds the instance lock, so no other program uses it).
    explicit ReopenListener(const QString& path);

    bool isListening() const { return server_.isListening(); }
    /// Opens the panel; true when it is open then.
    std::function<bool()> onReopen;

private:
    QLocalServer server_;
};
