/*
 * Answers every GET request through one catch-all handler, which looks up the path in the route
 * table and replies in the way the route's kind asks for. The table and the request counts are
 * shared between the server's thread and the callers, so both are touched only under the mutex.
 * The constructor binds the port, starts the thread and returns once the server runs; stopping
 * ends the loop and joins the thread.
 */
#include "tests/application/updates/LoopbackServer.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so a request answered with 404 counts too.
            ++requests_[request.path];
            const auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            // The copy lets the lock go before the reply is built, and a later change of the route
            // leaves this reply as it is.
            route = found->second;
        }
        // The content providers below run after this handler has returned, so each holds a share
        // of the body to keep it alive.
        const auto body = std::make_shared<std::string>(std::move(route.content));
        switch (route.kind) {
            case Route::Kind::body:
                response.set_content(*body, "application/octet-stream");
                break;
            case Route::Kind::redirect:
                response.set_redirect(*body, 302);
                break;
            case Route::Kind::chunked:
                response.set_chunked_content_provider("application/octet-stream",
                                                      [body](std::size_t offset, httplib::DataSink& sink) {
                                                          // The offset is what has been sent so far. A body of
                                                          // 100000 bytes goes out as 65536 and then 34464
                                                          // bytes, and the call at offset 100000 ends the
                                                          // reply.
                                                          if (offset >= body->size()) {
                                                              sink.done();
                                                          } else {
                                                              sink.write(body->data() + offset,
                                                                         std::min<std::size_t>(65536, body->size() - offset));
                                                          }
                                                          return true;
                                                      });
                break;
            case Route::Kind::cut:
                // With 20 bytes announced and a body of 10, the first call writes 10 and the next,
                // at offset 10, returns false with the reply incomplete.
                response.set_content_provider(route.announced, "application/octet-stream",
                                              [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                  if (offset >= body->size()) return false;  // drops the connection
                                                  sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                                  return true;
                                              });
                break;
        }
    });
    // Binding here rather than on the thread makes the port known to url() and lets a failure
    // reach the caller as an exception.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the loopback server cannot bind");
    // The socket listens from here on; connections wait until the thread
    // accepts them.
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
    // After the first stop the thread is no longer joinable, so another call, such as the
    // destructor's, does nothing.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::put(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // A route already at this path is replaced; its request count carries on.
    routes_[path] = std::move(route);
}

void LoopbackServer::serve(const std::string& path, std::string body) { put(path, {Route::Kind::body, std::move(body), 0}); }

void LoopbackServer::serveChunked(const std::string& path, std::string body) {
    put(path, {Route::Kind::chunked, std::move(body), 0});
}

void LoopbackServer::serveCut(const std::string& path, std::string body, std::size_t announced) {
    put(path, {Route::Kind::cut, std::move(body), announced});
}

void LoopbackServer::redirect(const std::string& path, std::string location) {
    put(path, {Route::Kind::redirect, std::move(location), 0});
}

int LoopbackServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    // A path nobody has asked for gives 0 and gains no entry.
    return found == requests_.end() ? 0 : found->second;
}
