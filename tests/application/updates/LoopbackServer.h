#pragma once
// An HTTP server on 127.0.0.1 (an ephemeral port) on a thread of its own,
// serving what a test puts at each path: a body, a redirect, a body cut
// short of its announced length, or one that stalls. It counts the requests
// per path. Any thread may change the routes.
//
// Made with a TLS identity it serves https under that identity's name,
// which the updater reaches through its NetworkForTesting: a server
// "elsewhere" that is still on this machine.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "application/updates/HTTPFetch.h"

namespace httplib {
class Server;
}

/// A self-signed certificate for one host name and its key, in PEM.
struct TLSIdentity {
    std::string host;
    std::string certificate;
    std::string key;

    static TLSIdentity make(const std::string& host);
};

class LoopbackServer {
public:
    LoopbackServer();
    explicit LoopbackServer(const TLSIdentity& identity);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:<port>" + path, or for a TLS server
    /// "https://<its host>:<port>" + path.
    std::string url(const std::string& path) const;
    /// How the updater reaches a TLS server under its host name, trusting
    /// its certificate, which is written to `certificateFile`.
    HTTPFetch::NetworkForTesting network(const std::string& certificateFile) const;

    void serve(const std::string& path, std::string body);
    /// Without a Content-Length: the body comes in chunks.
    void serveChunked(const std::string& path, std::string body);
    /// Announces `announced` bytes, sends `body` and closes the connection.
    void serveCut(const std::string& path, std::string body, std::size_t announced);
    /// Announces `announced` bytes, sends `body` and then nothing more,
    /// holding the connection until releaseStalls(), stop() or half a
    /// minute has passed (a bound for a transfer nothing else ends).
    void serveStalled(const std::string& path, std::string body, std::size_t announced);
    void redirect(const std::string& path, std::string location);

    int requests(const std::string& path) const;
    /// How many stalled responses hold their connection now.
    int stalling() const;
    /// Waits (in real time, at most half a minute) until `count` stalled
    /// responses hold their connection; false when they do not.
    bool waitUntilStalling(int count) const;
    void releaseStalls();
    /// Closes the port: later connections are refused.
    void stop();

private:
    struct Route {
        enum class Kind { body, chunked, cut, stalled, redirect } kind = Kind::body;
        std::string content;
        std::size_t announced = 0;
    };
    void route();
    void listen();
    void put(const std::string& path, Route route);
    void holdStalled();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string host_;
    mutable std::mutex mutex_;
    mutable std::condition_variable stallsChanged_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
    int stalling_ = 0;
    /// Counts releaseStalls(): a stall ends at the next one.
    int releases_ = 0;
};
