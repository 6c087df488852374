// The manifest as far as the named keys read it: the keys a frame declares,
// the name rule and the rule that only a tandem frame's server half holds keys.

#include <gtest/gtest.h>

#include "frames/manifest.hpp"

namespace tarnwick::library {
namespace {

TEST(ManifestKeys, AreReadInNameOrderFromATandemFrame) {
    const auto m = Manifest::parse(
        R"({"name":"w","frame_type":"Tandem","permissions_backend":{"net":["api.example.com:443"],"keys":{"weather":"forecasts","ai":"words","weather":"later wins"},"other":1}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->frame_type, FrameType::tandem);
    EXPECT_EQ(m->permissions_backend.net, std::vector<std::string>{"api.example.com:443"});
    const std::map<std::string, std::string> want{{"ai", "words"}, {"weather", "later wins"}};
    EXPECT_EQ(m->permissions_backend.keys, want);

    const auto plain = Manifest::parse("{}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->frame_type, FrameType::static_page);
    EXPECT_TRUE(plain->permissions_backend.keys.empty());
}

TEST(ManifestKeys, RefuseTheWholeManifest) {
    const struct {
        const char* text;
        std::string_view want;
    } cases[] = {
        {R"({"frame_type":"tandem","permissions_backend":{"keys":{"Bad":"x"}}})",
         "frame.json: keys: a key name is 1–32 of a-z, 0-9 and _"},
        {R"({"frame_type":"web","permissions_backend":{"keys":{"Bad":"x"}}})",
         "frame.json: keys: a key name is 1–32 of a-z, 0-9 and _"},
        {R"({"frame_type":"web","permissions_backend":{"keys":{"good":"x"}}})",
         "frame.json: keys: only a tandem frame's server half may hold a key — a page would show it to every "
         "visitor"},
        {R"({"permissions_backend":{"keys":{"good":"x"}}})",
         "frame.json: keys: only a tandem frame's server half may hold a key — a page would show it to every "
         "visitor"},
    };
    for (const auto& c : cases) {
        const auto m = Manifest::parse(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message, c.want);
    }
    for (const char* text : {"", "[]", R"({"frame_type":"tandem","frame_type":"tandem"})", R"({"frame_type":"TANDEM"})",
                             R"({"permissions_backend":{"keys":{"a":1}}})", R"({"permissions_backend":{"keys":[]}})",
                             R"({"permissions_backend":{"net":"host"}})", R"({"permissions_backend":7})"}) {
        const auto m = Manifest::parse(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message.rfind("frame.json: ", 0), 0u) << m.error().message;
    }
}

}  // namespace
}  // namespace tarnwick::library
