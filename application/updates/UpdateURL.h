#pragma once
// UpdateURL: which URLs the update mechanism fetches. Only https, except
// plain http to this machine (127.0.0.0/8 and 0.0.0.0/8, ::1 and ::, those
// inside IPv6 addresses as ::ffff:127.0.0.1, "localhost" and the names
// under ".localhost", which always lead back here; a final dot changes
// nothing), where nothing crosses the network and tests serve their feeds.
// Checked for the feed, for the archive and for every redirect. Any thread.

#include <string>

namespace UpdateURL {

struct Parts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without the brackets of an IPv6 address
    /// As written, else the scheme's own ("443").
    std::string port;
};

/// The URL's scheme and host; throws UpdateError (configuration) naming
/// `what` ("the update feed URL") when it is empty or not an absolute URL.
Parts parse(const std::string& url, const std::string& what);

/// Whether `host` names this machine: a loopback address, "localhost" or a
/// name under ".localhost" (a final dot allowed).
bool isThisMachine(const std::string& host);

/// Whether `address` (numeric, as a connection reports it) is one of this
/// machine's: what isThisMachine() takes, or an address of one of its
/// network interfaces.
bool isAddressOfThisMachine(const std::string& address);

/// Throws UpdateError (insecureURL, or configuration as parse() does) unless
/// the URL may be fetched.
void check(const std::string& url, const std::string& what);

}  // namespace UpdateURL
