/*
 * Checks the two rules that tie updates to a secure or local source: which URLs UpdateURL::check
 * accepts, and which addresses isAddressOfThisMachine takes for this machine. Both tests run a
 * table of inputs with expected answers; the second extends its table at run time with the IPv4
 * addresses of the host's own interfaces, so its length depends on where it runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateURL.h"

TEST(UpdateURL, HttpsAnywherePlainHttpOnlyOnThisMachine) {
    using Code = UpdateError::Code;
    struct Case {
        const char* url;
        // Empty when the URL must be accepted, otherwise the code of the expected refusal.
        std::optional<Code> refusal;
    };
    const Case cases[] = {
        {"https://vantrel.qoval.app/updates/feed.xml", std::nullopt},
        {"HTTPS://Example.COM/feed.xml", std::nullopt},
        {"http://127.0.0.1:8080/feed.xml", std::nullopt},
        {"http://127.255.0.9/feed.xml", std::nullopt},
        {"http://localhost/feed.xml", std::nullopt},
        {"http://LocalHost:9/feed.xml", std::nullopt},
        {"http://[::1]:8080/feed.xml", std::nullopt},
        // Names under .localhost lead back to this machine.
        {"http://updates.localhost:8080/feed.xml", std::nullopt},
        {"http://a.b.LOCALHOST/feed.xml", std::nullopt},
        {"http://localhost./feed.xml", std::nullopt},
        {"http://updates.localhost./feed.xml", std::nullopt},
        {"http://xlocalhost/feed.xml", Code::insecureURL},
        {"http://localhostx/feed.xml", Code::insecureURL},
        {"http://localhost.evil/feed.xml", Code::insecureURL},
        {"http://example.com/feed.xml", Code::insecureURL},
        {"http://128.0.0.1/feed.xml", Code::insecureURL},
        // What leads here however it is written: 0.0.0.0/8 and :: reach this
        // machine's own servers, as do loopback addresses inside IPv6 ones
        // and names ending in a dot.
        {"http://0.0.0.0/feed.xml", std::nullopt},
        {"http://0.1.2.3:8080/feed.xml", std::nullopt},
        {"http://[::]/feed.xml", std::nullopt},
        {"http://[::ffff:127.0.0.1]/feed.xml", std::nullopt},
        {"http://[::ffff:7f00:1]/feed.xml", std::nullopt},
        {"http://[::ffff:0.0.0.0]/feed.xml", std::nullopt},
        {"http://127.0.0.1./feed.xml", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]/feed.xml", std::nullopt},
        {"http://1.0.0.0/feed.xml", Code::insecureURL},
        {"http://[::ffff:128.0.0.1]/feed.xml", Code::insecureURL},
        {"http://[::1:0]/feed.xml", Code::insecureURL},
        {"http://127.0.0.1.evil/feed.xml", Code::insecureURL},
        {"http://127.0.0.1.example.com/feed.xml", Code::insecureURL},
        {"http://localhost.example.com/feed.xml", Code::insecureURL},
        {"http://[::2]/feed.xml", Code::insecureURL},
        {"http://[::ffff:10.0.0.1]/feed.xml", Code::insecureURL},
        {"ftp://127.0.0.1/feed.xml", Code::insecureURL},
        {"file:///etc/passwd", Code::configuration},  // no host
        {"", Code::configuration},
        {"feed.xml", Code::configuration},
        {"https://", Code::configuration},
    };
    for (const auto& c : cases) {
        try {
            UpdateURL::check(c.url, "The update feed URL");
            // Reached only when check returned, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.refusal) << c.url << " was taken";
        } catch (const UpdateError& error) {
            // Must be an ASSERT, because the next line reads the optional's value. It ends the
            // whole test, so later cases don't run after such a failure.
            ASSERT_TRUE(c.refusal) << c.url << " was refused: " << error.what();
            EXPECT_EQ(error.code(), *c.refusal) << c.url << ": " << error.what();
            // The message has to quote the URL as it was given. The empty URL is left out, since
            // an empty string is found in any message and would prove nothing.
            if (*c.url != '\0') {
                EXPECT_NE(std::string(error.what()).find(c.url), std::string::npos) << error.what();
            }
        }
    }
}

// A server is on this machine when it answers at one of its addresses: a
// loopback one, however written, or an address of one of its interfaces.
TEST(UpdateURL, TheAddressesOfThisMachine) {
    struct Case {
        std::string address;
        bool here;
    };
    // Text that is no address at all must give false, not an error.
    std::vector<Case> cases = {
        {"127.0.0.1", true}, {"127.9.9.9", true}, {"0.0.0.0", true}, {"::1", true}, {"::", true},
        {"::ffff:127.0.0.1", true}, {"8.8.8.8", false}, {"2001:db8::1", false}, {"not an address", false},
    };
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        // An interface may have no address, so the null check comes before the family is read.
        // Only IPv4 addresses are added; the IPv6 cases are the fixed ones above.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        // The text is copied into the case, so neither the buffer nor the interface list is needed
        // afterwards and the list can be freed before the checks.
        cases.push_back({text, true});
    }
    freeifaddrs(interfaces);
    for (const auto& c : cases) EXPECT_EQ(UpdateURL::isAddressOfThisMachine(c.address), c.here) << c.address;
}
