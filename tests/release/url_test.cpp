#include "release/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::release {
namespace {

TEST(AllowedUrl, TakesHttpsAnywhereAndPlainHttpOnlyOnTheLoopbackAddress) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://releases.example.org/tarnwick/latest.json", true},
        {"https://example.org", true},
        {"https://example.org:8443/x?y#z", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/release.json", true},
        {"http://127.0.0.1/feedback", true},
        {"http://127.0.0.1?x", true},
        // What a plain prefix test would have let through.
        {"http://127.0.0.1.example.org/x", false},
        {"http://127.0.0.10/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"http://127.0.0.1:80@evil.example/x", false},
        {"http://127.0.0.1:/x", false},
        {"http://127.0.0.1:0/x", false},
        {"http://127.0.0.1:65536/x", false},
        {"http://127.0.0.1:8o80/x", false},
        {"http://127.0.0.1\\@evil.example/x", false},
        {"https://user:pass@example.org/x", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/x", false},
        {"http://localhost:8080/x", false},
        {"http://example.org/x", false},
        {"ftp://example.org/x", false},
        {"HTTPS://example.org", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"https://exa mple.org", false},
        {std::string("https://example.org/\0x", 22), false},
        {"https://example.org/\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tarnwick::release
