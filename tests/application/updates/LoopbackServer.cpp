/*
 * Runs an httplib server on a thread of its own and answers requests from a table of routes that a
 * test may change meanwhile. Both constructors register one catch-all handler first and listen
 * afterwards, so no request can arrive before there is something to answer it. The handler copies
 * its route under the mutex, which also guards the request counts and the stall counters. A
 * stalled response waits on a condition variable until the release counter moves or the time bound
 * passes, so stop() releases stalls before it stops the server and joins the thread.
 */
#include "tests/application/updates/LoopbackServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

// Limits both a held response and a test waiting in waitUntilStalling(), so neither can hang the
// run.
constexpr auto kStallBound = std::chrono::seconds(30);

template <class T, void (*Free)(T*)>
struct OpenSSLFree {
    void operator()(T* object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSSLFree<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, OpenSSLFree<BIO, BIO_free_all>>;

std::string pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("a PEM text cannot be written");
    char* data = nullptr;
    // The bytes still belong to the BIO, so they are copied into the string before the BIO is
    // freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The BIO reads straight from the identity's string without copying it. Text that cannot be parsed
// gives a null key, which tlsServer() turns into an exception.
Key keyOf(const TLSIdentity& identity) {
    Bio bio(BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size())));
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Certificate certificateOf(const TLSIdentity& identity) {
    Bio bio(BIO_new_mem_buf(identity.certificate.data(), static_cast<int>(identity.certificate.size())));
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<httplib::Server> tlsServer(const TLSIdentity& identity) {
    const auto key = keyOf(identity);
    const auto certificate = certificateOf(identity);
    if (!key || !certificate) throw std::runtime_error("the TLS identity cannot be read");
    // The server's context takes its own references.
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid()) throw std::runtime_error("the TLS server cannot be set up");
    return server;
}

}  // namespace

// The certificate is its own issuer, signed with the key it carries. Everything has to be set
// before X509_sign(), because the signature covers the contents.
TLSIdentity TLSIdentity::make(const std::string& host) {
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate) throw std::runtime_error("no key or certificate can be made");
    // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
    // added below.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Both times are relative to now: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // Clients match the host name against the alternative name, and CA:TRUE lets the certificate
    // act as its own trust anchor.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + host},
                                     std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension) throw std::runtime_error("a certificate extension cannot be made");
        // The certificate takes a copy, so the extension made here still has to be freed.
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("the certificate cannot be signed");
    return {host, pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
            pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    route();
    listen();
}

LoopbackServer::LoopbackServer(const TLSIdentity& identity) : server_(tlsServer(identity)), host_(identity.host) {
    route();
    listen();
}

void LoopbackServer::route() {
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests answered with 404 count too.
            ++requests_[request.path];
            const auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            route = found->second;
        }
        // The content providers below run after this handler has returned, so they share ownership
        // of the body instead of referring to a local.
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
                                                          // 100000 bytes goes out as 65536 and then 34464; the
                                                          // third call finds offset 100000 and ends the
                                                          // response with done().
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
            case Route::Kind::stalled:
                response.set_content_provider(
                    route.announced, "application/octet-stream",
                    [this, body, stalls = route.kind == Route::Kind::stalled](std::size_t offset, std::size_t length,
                                                                             httplib::DataSink& sink) {
                        // With 40 bytes of body and 100 announced, the first call sends 40 and the
                        // second, at offset 40, stalls or drops the connection. The announced
                        // length must exceed the body, or the response simply completes.
                        if (offset < body->size()) {
                            sink.write(body->data() + offset, std::min(length, body->size() - offset));
                            return true;
                        }
                        if (stalls) holdStalled();
                        return false;  // drops the connection
                    });
                break;
        }
    });
}

void LoopbackServer::listen() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Checked before the thread starts, so a constructor that throws here leaves no thread behind.
    if (port_ <= 0) throw std::runtime_error("the loopback server cannot bind");
    // The socket listens from here on; connections wait until the thread
    // accepts them.
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void LoopbackServer::holdStalled() {
    std::unique_lock lock(mutex_);
    ++stalling_;
    stallsChanged_.notify_all();
    // A stall ends when the counter differs from the value it had on entry. One that starts at 2
    // ends when releaseStalls() makes it 3, while a later one reads 3 and waits for 4, so no flag
    // needs resetting.
    const int releases = releases_;
    stallsChanged_.wait_for(lock, kStallBound, [&] { return releases_ != releases; });
    // Reached after a release and after a timeout alike; the second notification lets a test wait
    // for the count to fall again.
    --stalling_;
    stallsChanged_.notify_all();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
    releaseStalls();
    // Makes a second call harmless, such as the destructor's after a test has called stop()
    // itself.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    if (!host_.empty()) return "https://" + host_ + ":" + std::to_string(port_) + path;
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HTTPFetch::NetworkForTesting LoopbackServer::network(const std::string& certificateFile) const {
    return {{host_ + ":" + std::to_string(port_) + ":127.0.0.1"}, certificateFile};
}

// Replaces any earlier route at the path, while a response already under way keeps the copy it
// took. The request count is not reset.
void LoopbackServer::put(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void LoopbackServer::serve(const std::string& path, std::string body) { put(path, {Route::Kind::body, std::move(body), 0}); }

void LoopbackServer::serveChunked(const std::string& path, std::string body) {
    put(path, {Route::Kind::chunked, std::move(body), 0});
}

void LoopbackServer::serveCut(const std::string& path, std::string body, std::size_t announced) {
    put(path, {Route::Kind::cut, std::move(body), announced});
}

void LoopbackServer::serveStalled(const std::string& path, std::string body, std::size_t announced) {
    put(path, {Route::Kind::stalled, std::move(body), announced});
}

void LoopbackServer::redirect(const std::string& path, std::string location) {
    put(path, {Route::Kind::redirect, std::move(location), 0});
}

int LoopbackServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
}

int LoopbackServer::stalling() const {
    std::lock_guard lock(mutex_);
    return stalling_;
}

// Waits for exactly `count`: with two responses held, waiting for one lasts until the other ends.
bool LoopbackServer::waitUntilStalling(int count) const {
    std::unique_lock lock(mutex_);
    return stallsChanged_.wait_for(lock, kStallBound, [&] { return stalling_ == count; });
}

void LoopbackServer::releaseStalls() {
    std::lock_guard lock(mutex_);
    ++releases_;
    stallsChanged_.notify_all();
}
