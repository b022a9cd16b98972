/*
 * Listens on a local socket for another start's request, runs onReopen for it and writes back the
 * outcome before hanging up.
 */
#include "application/ui/ReopenListener.h"

#include <QLocalSocket>

#include "application/launch/Launch.h"
#include "platform/foundation/SystemLog.h"

ReopenListener::ReopenListener(const QString& path) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A leftover socket file would make listen() fail, so it goes first.
    QLocalServer::removeServer(path);
    if (!server_.listen(path)) {
        SystemLog::log("[launch] Cannot hear a second start at " + path.toStdString() + ": " +
                       server_.errorString().toStdString());
        return;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // gives null.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // Frees the socket whether the disconnect below or the peer ends it.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Only the one request is understood; anything else is ignored.
                if (socket->readAll().startsWith("reopen") && onReopen) {
                    socket->write(onReopen() ? Launch::kReopenedAnswer : Launch::kNotReopenedAnswer);
                }
                socket->disconnectFromServer();  // once the answer is written
            });
        }
    });
}
