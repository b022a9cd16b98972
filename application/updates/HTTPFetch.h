#pragma once
// HTTPFetch: one GET of the update feed or an update archive, with libcurl.
//
// Blocking: it runs on a background queue, never on the main thread. Every
// URL, the first and each redirect target, must pass UpdateURL::check before
// anything is sent to it, so redirects are followed here, at most
// `maxRedirects` of them. A server on this machine is asked only when the
// request says it may be: a feed or a server elsewhere must not turn the
// updater against this machine's own services. Where it may not be, a name
// that leads here all the same (whatever its lookup answered) is found at
// the address the connection arrives at, before anything is sent; through
// a proxy from the environment, that address is the proxy's, and only the
// name counts. The body is limited to
// `maxBytes`: a larger one (announced or received) ends the transfer, and so
// does one that stays slower than `lowSpeedBytesPerSecond` for
// `lowSpeedTime`. A cancel ends it within a tenth of a second. Failures
// throw UpdateError naming `what` and the URL.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace HTTPFetch {

struct Limits {
    std::uint64_t maxBytes = 0;
    int maxRedirects = 5;
    std::chrono::seconds connectTimeout{30};
    /// Longer than lowSpeedTime, or a slow transfer is said to take too long.
    std::chrono::seconds totalTimeout{120};
    std::uint64_t lowSpeedBytesPerSecond = 1024;
    /// At least a second (libcurl counts whole seconds).
    std::chrono::seconds lowSpeedTime{60};
};

/// Bytes received so far and the total announced, when one was.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

/// For tests that serve https on this machine under another name: names
/// answered without a lookup ("host:port:address", as curl's --resolve) and
/// a PEM file of the certificate authorities trusted instead of the
/// system's.
struct NetworkForTesting {
    std::vector<std::string> resolve;
    std::string certificateAuthorities;
    /// Whether the names in `resolve` stand for servers elsewhere wherever
    /// they lead; otherwise, as for every other name, the address a
    /// connection arrives at decides.
    bool resolvedNamesAreElsewhere = true;
};

struct Request {
    std::string url;
    /// What is fetched, as the errors name it ("the update feed").
    std::string what;
    Limits limits;
    /// Whether a server on this machine may be asked, at the first URL or
    /// after a redirect: only for what a source on this machine named.
    bool mayReachThisMachine = false;
    Progress progress;
    /// When given and set, ends the transfer.
    const std::atomic<bool>* cancelled = nullptr;
    NetworkForTesting network;
};

struct Response {
    std::string body;
    /// Where the body came from, after every redirect.
    std::string url;
};

Response get(const Request& request);

/// "1 MiB", "3.5 KiB", "12 bytes".
std::string byteCount(std::uint64_t bytes);

}  // namespace HTTPFetch
