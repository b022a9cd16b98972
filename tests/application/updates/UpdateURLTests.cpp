#include <gtest/gtest.h>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateURL.h"

TEST(UpdateURL, HttpsAnywherePlainHttpOnlyOnThisMachine) {
    using Code = UpdateError::Code;
    struct Case {
        const char* url;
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
        {"http://0.0.0.0/feed.xml", Code::insecureURL},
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
            EXPECT_FALSE(c.refusal) << c.url << " was taken";
        } catch (const UpdateError& error) {
            ASSERT_TRUE(c.refusal) << c.url << " was refused: " << error.what();
            EXPECT_EQ(error.code(), *c.refusal) << c.url << ": " << error.what();
            if (*c.url != '\0') {
                EXPECT_NE(std::string(error.what()).find(c.url), std::string::npos) << error.what();
            }
        }
    }
}
