#include "application/updates/HTTPFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"
#include "application/updates/UpdateURL.h"

namespace {

// How long the transfer loop waits for the network at most before it looks
// at the cancel flag again.
constexpr int kCancelPollMilliseconds = 100;

struct Transfer {
    std::string body;
    std::uint64_t limit = 0;
    bool overLimit = false;
    const HTTPFetch::Progress* progress = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    bool wasCancelled = false;
    /// What a callback threw; it ended the transfer, and is said once
    /// libcurl has returned (nothing is thrown through its C code).
    std::exception_ptr failure;
    /// Whether the server may be on this machine; where it is not, the
    /// address a connection arrives at is checked before anything is sent.
    bool mayReachThisMachine = true;
    /// The address of this machine a connection arrived at, when it did.
    std::string arrivedHere;

    bool cancelNow() {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) wasCancelled = true;
        return wasCancelled;
    }
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer.body.size() + bytes > transfer.limit) {
        transfer.overLimit = true;
        return 0;  // ends the transfer with a write error
    }
    try {
        transfer.body.append(data, bytes);
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return bytes;
}

int progressed(void* context, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.failure) return 1;
    if (transfer.progress && *transfer.progress && received > 0) {
        try {
            (*transfer.progress)(static_cast<std::uint64_t>(received),
                                 total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
        } catch (...) {
            transfer.failure = std::current_exception();
            return 1;
        }
    }
    return 0;
}

// Called once connected, before the request is sent: a name that led to
// this machine (whatever its lookup answered) ends the transfer there.
int connected(void* context, char* address, char*, int, int) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.mayReachThisMachine) return CURL_PREREQFUNC_OK;
    try {
        if (!UpdateURL::isAddressOfThisMachine(address)) return CURL_PREREQFUNC_OK;
        transfer.arrivedHere = address;
    } catch (...) {
        transfer.failure = std::current_exception();
    }
    return CURL_PREREQFUNC_ABORT;
}

// Whether libcurl would take a transfer to `url` through a proxy named in
// the environment (whose own address is the one a connection arrives at).
bool proxyFromEnvironment(const UpdateURL::Parts& parts) {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (parts.scheme == "https" && (set("https_proxy") || set("HTTPS_PROXY"))) return true;
    if (parts.scheme == "http" && set("http_proxy")) return true;
    return set("all_proxy") || set("ALL_PROXY");
}

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A URL (one a server sent included) is shown cut, as any text from outside.
[[noreturn]] void fail(UpdateError::Code code, const std::string& what, const std::string& url, const std::string& why) {
    throw UpdateError(code, "Could not download " + what + " from " + UpdateText::printable(url) + ": " + why);
}

// A server that cannot be reached is said in the program's words: a person
// offline reads that the feed is unreachable, not the transfer library's
// phrase for it.
[[noreturn]] void unreachable(const std::string& what, const std::string& url, const std::string& why) {
    std::string subject = what;
    if (!subject.empty() && subject[0] >= 'a' && subject[0] <= 'z') subject[0] = static_cast<char>(subject[0] - 'a' + 'A');
    throw UpdateError(UpdateError::Code::network, subject + " at " + UpdateText::printable(url) + " is unreachable: " + why);
}

std::string seconds(std::chrono::seconds value) { return std::to_string(value.count()) + " s"; }

// Runs the transfer, looking at the cancel flag at least every
// kCancelPollMilliseconds, also while nothing arrives and libcurl calls
// none of the functions above. The one place a cancel is seen.
CURLcode perform(CURL* easy, Transfer& transfer) {
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (!running) break;
        if (transfer.cancelNow()) break;
        curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMilliseconds, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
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

Response get(const Request& request) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto& what = request.what;
    const auto& limits = request.limits;
    std::unique_ptr<curl_slist, ListFree> resolve;
    for (const auto& entry : request.network.resolve) {
        resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
    }
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        UpdateURL::check(url, "The URL of " + what);
        const auto parts = UpdateURL::parse(url, what);
        const bool local = UpdateURL::isThisMachine(parts.host);
        if (local && !request.mayReachThisMachine) {
            fail(UpdateError::Code::insecureURL, what, url,
                 "it leads to this machine, which only a feed from this machine may name");
        }

        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        if (!easy) fail(UpdateError::Code::network, what, url, "the transfer could not be set up");
        Transfer transfer;
        transfer.limit = limits.maxBytes;
        transfer.progress = &request.progress;
        transfer.cancelled = request.cancelled;
        // A name the test says stands for a server elsewhere is one; and
        // through a proxy, where the connection arrives tells nothing.
        const bool resolvedForTesting =
            request.network.resolvedNamesAreElsewhere &&
            std::any_of(request.network.resolve.begin(), request.network.resolve.end(),
                        [&](const std::string& entry) { return entry.starts_with(parts.host + ":"); });
        transfer.mayReachThisMachine = request.mayReachThisMachine || resolvedForTesting || proxyFromEnvironment(parts);
        char message[CURL_ERROR_SIZE] = {};
        CURL* handle = easy.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, local ? "http,https" : "https");
        // Redirects are followed by the loop above, each target checked first.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // A cancelled transfer does not wait for a name lookup to end.
        curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeout.count()));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytesPerSecond));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, limits.lowSpeedTime.count())));
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
        // A proxy from the environment would carry a transfer to this machine
        // off it.
        if (local) curl_easy_setopt(handle, CURLOPT_PROXY, "");
        if (resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
        if (!request.network.certificateAuthorities.empty()) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, request.network.certificateAuthorities.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Vantrel updater");
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressed);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, connected);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);

        const CURLcode code = perform(handle, transfer);
        if (transfer.failure) {
            try {
                std::rethrow_exception(transfer.failure);
            } catch (const UpdateError&) {
                throw;
            } catch (const std::bad_alloc&) {
                fail(UpdateError::Code::unexpected, what, url, "there was not enough memory for it");
            } catch (const std::exception& e) {
                fail(UpdateError::Code::unexpected, what, url, UpdateText::printable(e.what()));
            } catch (...) {
                fail(UpdateError::Code::unexpected, what, url, "the transfer failed unexpectedly");
            }
        }
        if (!transfer.arrivedHere.empty()) {
            fail(UpdateError::Code::insecureURL, what, url,
                 "its name leads to this machine (" + transfer.arrivedHere + "), which only a feed from this machine may name");
        }
        if (transfer.wasCancelled) fail(UpdateError::Code::cancelled, what, url, "the transfer was cancelled");
        if (transfer.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
            fail(UpdateError::Code::tooLarge, what, url, "it is larger than " + byteCount(limits.maxBytes));
        }
        if (code == CURLE_PARTIAL_FILE) {
            fail(UpdateError::Code::truncated, what, url,
                 "the transfer ended after " + byteCount(transfer.body.size()) + ", before the announced length");
        }
        curl_off_t connected = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
        const std::string server = UpdateText::printable(parts.host) + " port " + parts.port;
        switch (code) {
            case CURLE_OK:
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
                unreachable(what, url,
                            "the name " + UpdateText::printable(parts.host) + " cannot be looked up (is this computer offline?)");
            case CURLE_COULDNT_RESOLVE_PROXY:
                unreachable(what, url, "the proxy's name cannot be looked up (is this computer offline?)");
            case CURLE_COULDNT_CONNECT:
                unreachable(what, url, "no connection to " + server + " can be made");
            case CURLE_OPERATION_TIMEDOUT: {
                if (connected == 0) {
                    unreachable(what, url, server + " did not answer within " + seconds(limits.connectTimeout));
                }
                // Both limits end a transfer alike; the time it took tells
                // which: the whole time, or less (the low-speed time ends
                // first only when it is the shorter). libcurl's clocks for
                // the two differ by a little.
                curl_off_t elapsed = 0;
                curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &elapsed);
                constexpr curl_off_t kClockDifference = 250'000;
                if (elapsed + kClockDifference >=
                    std::chrono::duration_cast<std::chrono::microseconds>(limits.totalTimeout).count()) {
                    fail(UpdateError::Code::network, what, url,
                         "the transfer took longer than " + seconds(limits.totalTimeout) + " and was abandoned");
                }
                fail(UpdateError::Code::network, what, url,
                     "it came slower than " + byteCount(limits.lowSpeedBytesPerSecond) + "/s for " +
                         seconds(limits.lowSpeedTime) + ", so the transfer was abandoned");
            }
            default:
                fail(UpdateError::Code::network, what, url,
                     UpdateText::printable(message[0] != '\0' ? message : curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
            if (!location) fail(UpdateError::Code::network, what, url, "HTTP " + std::to_string(status) + " without a location");
            if (redirects == limits.maxRedirects) {
                fail(UpdateError::Code::network, what, request.url,
                     "more than " + std::to_string(limits.maxRedirects) + " redirects");
            }
            url = location;
            continue;
        }
        if (status < 200 || status >= 300) {
            fail(UpdateError::Code::network, what, url, "the server answered HTTP " + std::to_string(status));
        }
        return {std::move(transfer.body), url};
    }
}

}  // namespace HTTPFetch
