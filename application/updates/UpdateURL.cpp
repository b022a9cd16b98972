/*
 * Splits URLs with libcurl's parser and decides which may be fetched. check() parses first, then
 * judges the scheme and, for plain http, passes the host to isThisMachine(). That test reads only
 * the text and resolves no name, while isAddressOfThisMachine() starts from it and goes on to the
 * machine's network interfaces. No state is kept between calls.
 */
#include "application/updates/UpdateURL.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"

namespace {

struct URLHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// libcurl allocates the text, so it is copied and given back with curl_free(). A part that is
// absent or cannot be read comes back empty, which parse() relies on for its host test.
std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

std::string lowered(std::string text) {
    // Only A to Z change, whatever the locale; other bytes stay as they are.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

namespace UpdateURL {

Parts parse(const std::string& url, const std::string& what) {
    if (url.empty()) throw UpdateError(UpdateError::Code::configuration, what + " is empty");
    std::unique_ptr<CURLU, URLHandleFree> handle(curl_url());
    // With no flags set, libcurl refuses a URL without a scheme instead of guessing one.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw UpdateError(UpdateError::Code::configuration, what + " \"" + UpdateText::printable(url) + "\" is not a valid URL");
    }
    Parts parts{lowered(part(handle.get(), CURLUPART_SCHEME)), lowered(part(handle.get(), CURLUPART_HOST)),
                part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    // libcurl returns an IPv6 host in brackets, which inet_pton() does not accept: "[::1]" becomes
    // "::1". The size is tested first because front() and back() need a non-empty string.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    // A URL can be well formed and still have no host, as one with the file scheme.
    if (parts.host.empty()) {
        throw UpdateError(UpdateError::Code::configuration, what + " \"" + UpdateText::printable(url) + "\" names no host");
    }
    return parts;
}

bool isThisMachine(const std::string& host) {
    std::string name = lowered(host);
    if (name.ends_with('.')) name.pop_back();
    // The dot in the suffix matters: "a.localhost" matches, "notlocalhost" does not.
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    // 127.0.0.0/8 and 0.0.0.0/8, which reaches this machine's servers too.
    const auto here = [](std::uint32_t v4) { return (v4 >> 24) == 127 || (v4 >> 24) == 0; };
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return here(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        // ::1 and ::, and the IPv4 ones inside IPv6 (::ffff:127.0.0.1).
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::uint32_t inner = 0;
            // The last four of the sixteen bytes hold the IPv4 address, also in network order.
            std::memcpy(&inner, v6.s6_addr + 12, sizeof inner);
            return here(ntohl(inner));
        }
    }
    return false;
}

bool isAddressOfThisMachine(const std::string& address) {
    if (isThisMachine(address)) return true;
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    // Text that is no numeric address, a host name for one, gives false.
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = interfaces; i && !found; i = i->ifa_next) {
        // An interface may be listed without an address.
        if (!i->ifa_addr) continue;
        if (isV4 && i->ifa_addr->sa_family == AF_INET) {
            // Both sides are in network order, so they compare without conversion.
            found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (!isV4 && i->ifa_addr->sa_family == AF_INET6) {
            found = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6);
        }
    }
    freeifaddrs(interfaces);
    return found;
}

// https passes with any host. Schemes other than these two are refused even for this machine, and
// parse()'s own errors pass through unchanged.
void check(const std::string& url, const std::string& what) {
    const auto parts = parse(url, what);
    if (parts.scheme == "https") return;
    if (parts.scheme == "http" && isThisMachine(parts.host)) return;
    throw UpdateError(UpdateError::Code::insecureURL,
                      what + " \"" + UpdateText::printable(url) +
                          "\" is refused: only https is used (plain http only on this machine)");
}

}  // namespace UpdateURL
