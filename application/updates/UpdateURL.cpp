#include "application/updates/UpdateURL.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"

namespace {

struct URLHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

namespace UpdateURL {

Parts parse(const std::string& url, const std::string& what) {
    if (url.empty()) throw UpdateError(UpdateError::Code::configuration, what + " is empty");
    std::unique_ptr<CURLU, URLHandleFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw UpdateError(UpdateError::Code::configuration, what + " \"" + UpdateText::printable(url) + "\" is not a valid URL");
    }
    Parts parts{lowered(part(handle.get(), CURLUPART_SCHEME)), lowered(part(handle.get(), CURLUPART_HOST)),
                part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    if (parts.host.empty()) {
        throw UpdateError(UpdateError::Code::configuration, what + " \"" + UpdateText::printable(url) + "\" names no host");
    }
    return parts;
}

bool isThisMachine(const std::string& host) {
    std::string name = lowered(host);
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
    }
    return false;
}

void check(const std::string& url, const std::string& what) {
    const auto parts = parse(url, what);
    if (parts.scheme == "https") return;
    if (parts.scheme == "http" && isThisMachine(parts.host)) return;
    throw UpdateError(UpdateError::Code::insecureURL,
                      what + " \"" + UpdateText::printable(url) +
                          "\" is refused: only https is used (plain http only on this machine)");
}

}  // namespace UpdateURL
