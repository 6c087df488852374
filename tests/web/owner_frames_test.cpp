// The bodies of the preview and install routes: the id trimmed, the look in
// both its forms, the consent as an allowed access, the minutes as a whole
// number, and the refusals of each.

#include <gtest/gtest.h>

#include "web/owner_frames.hpp"

namespace tarnwick::web::owner_frames_test {
namespace {

// The request as one line of text, or the refusal's status and sentence.
std::string read(std::string_view text) {
    const auto got = preview_req(json::parse(text));
    if (!got) return std::to_string(got.error().status) + " " + got.error().body;
    std::string out = "[" + got->id + "]";
    if (got->with) out += " with " + got->with->space + ":" + got->with->path;
    if (got->consent) out += " consent " + got->consent->to_json().dump();
    if (got->minutes) out += " minutes " + std::to_string(*got->minutes);
    return out;
}

TEST(OwnerFrameBodies, APreviewsBody) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":"  notes \n"})", "[notes]"},
        {R"({"id":"n","minutes":0,"with":null,"consent":null})", "[n] minutes 0"},
        {R"({"id":"n","minutes":600,"other":true})", "[n] minutes 600"},
        {R"({"id":"n","with":{"space":"s","path":"p"}})", "[n] with s:p"},
        {R"({"id":"n","with":["s","p"]})", "[n] with s:p"},
        {R"({"id":"n","consent":{"net":["a.example"]}})", R"([n] consent {"net":["a.example"]})"},
        {R"({})", "422 the body lacks the field `id`"},
        {R"({"id":"n","with":{"space":"s"}})", "422 the field `with`: missing field `path`"},
        {R"({"id":"n","minutes":-1})", "422 the field `minutes` must be a whole number"},
        {R"({"id":"n","minutes":1.5})", "422 the field `minutes` must be a whole number"},
        {R"({"id":"n","minutes":"5"})", "422 the field `minutes` must be a whole number"},
        {R"({"id":"n","consent":{"net":"x"}})", "422"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string got = read(text);
        // The access reader's own sentence follows its 422.
        EXPECT_EQ(expected == "422" ? got.substr(0, 3) : got, expected) << text;
    }
}

TEST(OwnerFrameBodies, AnInstallsBody) {
    const auto got = install_req(json::parse(R"({"id":" sketch ","consent":{"data":"read"}})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "sketch");
    ASSERT_TRUE(got->consent);
    EXPECT_EQ(got->consent->to_json().dump(), R"({"data":"read"})");
    EXPECT_FALSE(install_req(json::parse(R"({"id":7})")));
}

}  // namespace
}  // namespace tarnwick::web::owner_frames_test
