#pragma once
// An HTTP server on 127.0.0.1 (an ephemeral port) on a thread of its own,
// serving what a test puts at each path: a body, a redirect, or a body cut
// short of its announced length. It counts the requests per path. Any
// thread may change the routes.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;

    void serve(const std::string& path, std::string body);
    /// Without a Content-Length: the body comes in chunks.
    void serveChunked(const std::string& path, std::string body);
    /// Announces `announced` bytes, sends `body` and closes the connection.
    void serveCut(const std::string& path, std::string body, std::size_t announced);
    void redirect(const std::string& path, std::string location);

    int requests(const std::string& path) const;
    /// Closes the port: later connections are refused.
    void stop();

private:
    struct Route {
        enum class Kind { body, chunked, cut, redirect } kind = Kind::body;
        std::string content;
        std::size_t announced = 0;
    };
    void put(const std::string& path, Route route);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
};
