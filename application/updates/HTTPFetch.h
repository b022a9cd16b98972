#pragma once
// HTTPFetch: one GET of the update feed or an update archive, with libcurl.
//
// Blocking: it runs on a background queue, never on the main thread. Every
// URL, the first and each redirect target, must pass UpdateURL::check before
// anything is sent to it, so redirects are followed here, at most
// `maxRedirects` of them. The body is limited to `maxBytes`: a larger one
// (announced or received) ends the transfer. Failures throw UpdateError
// naming `what` and the URL.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace HTTPFetch {

struct Limits {
    std::uint64_t maxBytes = 0;
    int maxRedirects = 5;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds totalTimeout{60};
};

/// Bytes received so far and the total announced, when one was.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

/// The response body. `cancelled`, when given and set, ends the transfer at
/// its next progress point.
std::string get(const std::string& url, const std::string& what, const Limits& limits,
                const Progress& progress = {}, const std::atomic<bool>* cancelled = nullptr);

/// "1 MiB", "3.5 KiB", "12 bytes".
std::string byteCount(std::uint64_t bytes);

}  // namespace HTTPFetch
