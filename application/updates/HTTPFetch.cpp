/*
 * Downloads one resource into memory with libcurl and reports failures as UpdateError. The get
 * function runs one transfer per hop and handles redirects itself, so each target passes the URL
 * checks before a connection is made. A Transfer on its stack is the state shared with the two
 * callbacks: receive collects the body and enforces the size limit, progressed reports progress
 * and watches for cancellation. Both can stop curl only through their return value, so they also
 * leave a flag that get reads before it looks at curl's own code.
 */
#include "application/updates/HTTPFetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateURL.h"

namespace {

struct Transfer {
    std::string body;
    std::uint64_t limit = 0;
    bool overLimit = false;
    // Borrowed from the caller of get, like the cancel flag below; both must last until get
    // returns.
    const HTTPFetch::Progress* progress = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    bool wasCancelled = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a block of 3 makes
    // 11, so the whole block is dropped and the transfer ends.
    if (transfer.body.size() + bytes > transfer.limit) {
        transfer.overLimit = true;
        return 0;  // ends the transfer with a write error
    }
    transfer.body.append(data, bytes);
    return bytes;
}

int progressed(void* context, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    // Relaxed order is enough because no other data is handed over with the flag.
    if (transfer.cancelled && transfer.cancelled->load(std::memory_order_relaxed)) {
        transfer.wasCancelled = true;
        return 1;
    }
    // The pointer may lead to an empty function, hence both tests. Curl gives a total of 0 while
    // no length is known, which is passed on as no total.
    if (transfer.progress && *transfer.progress && received > 0) {
        (*transfer.progress)(static_cast<std::uint64_t>(received),
                             total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    }
    return 0;
}

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

[[noreturn]] void fail(UpdateError::Code code, const std::string& what, const std::string& url, const std::string& why) {
    throw UpdateError(code, "Could not download " + what + " from " + url + ": " + why);
}

}  // namespace

namespace HTTPFetch {

std::string byteCount(std::uint64_t bytes) {
    const auto format = [](double value, const char* unit) {
        char text[32];
        // Whole values lose their decimal: 1048576 bytes give "1 MiB", while 3584 bytes give 3584
        // / 1024 = "3.5 KiB".
        std::snprintf(text, sizeof text, value == static_cast<double>(static_cast<std::uint64_t>(value)) ? "%.0f %s" : "%.1f %s",
                      value, unit);
        return std::string(text);
    };
    if (bytes >= (std::uint64_t{1} << 30)) return format(static_cast<double>(bytes) / (1 << 30), "GiB");
    if (bytes >= (std::uint64_t{1} << 20)) return format(static_cast<double>(bytes) / (1 << 20), "MiB");
    if (bytes >= (std::uint64_t{1} << 10)) return format(static_cast<double>(bytes) / (1 << 10), "KiB");
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string get(const std::string& firstURL, const std::string& what, const Limits& limits, const Progress& progress,
                const std::atomic<bool>* cancelled) {
    // Global setup must happen once before curl is used; threads that arrive together wait here
    // until it is done.
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = firstURL;
    // Plain http is for a server on this machine that the feed itself names;
    // a server elsewhere may not send the updater to one.
    const bool startedLocal = UpdateURL::isLoopbackHost(UpdateURL::parse(url, what).host);
    // The counter holds the redirects already followed. With a maximum of 5, the sixth request
    // runs with the counter at 5, and a redirect in its answer ends the loop with an error.
    for (int redirects = 0;; ++redirects) {
        UpdateURL::check(url, "The URL of " + what);
        const bool local = UpdateURL::isLoopbackHost(UpdateURL::parse(url, what).host);
        if (local && !startedLocal) {
            fail(UpdateError::Code::insecureURL, what, url, "a server elsewhere redirects to this machine");
        }

        // Each hop gets a new handle and Transfer, so a redirect's own body is thrown away, and
        // the size limit and timeouts start again for the next request.
        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        if (!easy) fail(UpdateError::Code::network, what, url, "the transfer could not be set up");
        Transfer transfer;
        transfer.limit = limits.maxBytes;
        transfer.progress = &progress;
        transfer.cancelled = cancelled;
        char message[CURL_ERROR_SIZE] = {};
        CURL* handle = easy.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, local ? "http,https" : "https");
        // Redirects are followed by the loop above, each target checked first.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Keeps libcurl from using signals for its timeouts, which would affect the whole process
        // while this runs on a background thread.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeout.count()));
        // Stops a transfer whose announced length is too large; receive covers bodies that
        // announce none.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
        // A proxy from the environment would carry a transfer to this machine
        // off it.
        if (local) curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Vantrel updater");
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        // Curl leaves the progress callback off by default. Cancellation depends on it, so it is
        // on even when the caller wants no progress.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressed);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

        const CURLcode code = curl_easy_perform(handle);
        // The flags come first because curl sees only an aborted callback or a write error here,
        // and both would otherwise be reported as network failures.
        if (transfer.wasCancelled) fail(UpdateError::Code::network, what, url, "the transfer was cancelled");
        if (transfer.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
            fail(UpdateError::Code::tooLarge, what, url, "it is larger than " + byteCount(limits.maxBytes));
        }
        if (code == CURLE_PARTIAL_FILE) {
            fail(UpdateError::Code::truncated, what, url,
                 "the transfer ended after " + byteCount(transfer.body.size()) + ", before the announced length");
        }
        if (code != CURLE_OK) {
            fail(UpdateError::Code::network, what, url, message[0] != '\0' ? message : curl_easy_strerror(code));
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            // Curl resolves a relative location against the current URL, so the next pass gets an
            // absolute one.
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
            if (!location) fail(UpdateError::Code::network, what, url, "HTTP " + std::to_string(status) + " without a location");
            if (redirects == limits.maxRedirects) {
                fail(UpdateError::Code::network, what, firstURL,
                     "more than " + std::to_string(limits.maxRedirects) + " redirects");
            }
            // Copied into the string because the text belongs to the handle, which is freed when
            // this pass ends.
            url = location;
            continue;
        }
        // An HTTP error status is no failure to curl with these options, so it has to be tested
        // here.
        if (status < 200 || status >= 300) {
            fail(UpdateError::Code::network, what, url, "the server answered HTTP " + std::to_string(status));
        }
        return std::move(transfer.body);
    }
}

}  // namespace HTTPFetch
