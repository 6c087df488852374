/*
 * Pins how a look is parsed from JSON and with which message it is refused, how the minutes asked
 * for are held to a range, and how many files and bytes a look may have.
 */
#include "model/looks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::space::looks_test {
namespace {

// Turns a result into one text, so accepted and refused cases share a table and a changed message
// fails as well as a changed verdict.
std::string outcome(const Result<LookData>& look) {
    return look ? look->space + "|" + look->path : "refused: " + look.error().message;
}

TEST(Looks, TheTwoFormsAndWhatIsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"space":"abc","path":"notes/a.txt"})", "abc|notes/a.txt"},
        {R"({"path":"p","space":"s","other":[1,2]})", "s|p"},
        {R"(["abc","photos"])", "abc|photos"},
        {R"({"space":"a","space":"b","path":"x"})", "refused: duplicate field `space`"},
        {R"({"space":"a"})", "refused: missing field `path`"},
        {R"({"space":1,"path":"x"})", "refused: invalid type: `space` is not text"},
        {R"(["a"])", "refused: a look is an array of two texts: the space and the path"},
        {R"(["a","b","c"])", "refused: a look is an array of two texts: the space and the path"},
        {R"(["a",2])", "refused: a look is an array of two texts: the space and the path"},
        {R"("a/b")", "refused: invalid type: a look is an object"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(LookData::parse(text)), expected) << text;
    // The explicit length, less the literal's own ending zero, keeps the zero byte inside the
    // text; a plain C string would end there.
    static constexpr char k_nul[] = "{\"space\":\"a\0\",\"path\":\"x\"}";
    EXPECT_FALSE(LookData::parse(std::string_view(k_nul, sizeof k_nul - 1)));
}

// Asking for nothing gives 0, but asking for 0 gives 1; 61 and more give 60.
TEST(Looks, MinutesAreHeldToOneHour) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint32_t>> cases = {
        {std::nullopt, 0}, {0, 1}, {1, 1}, {5, 5}, {60, 60}, {61, 60}, {600, 60}, {~std::uint64_t{0}, 60},
    };
    for (const auto& [asked, held] : cases) EXPECT_EQ(preview_minutes(asked), held) << asked.value_or(999);
}

// Both bounds are inclusive, with 20 MB counted as 20 × 1024 × 1024 = 20,971,520 bytes. One file
// or one byte more is refused, even when the other count is 0.
TEST(Looks, BothBoundsAreAllowedAndOneMoreOfEitherIsNot) {
    const std::string refusal = "p is too big to try a frame on a copy of: at most 200 files and 20 MB";
    EXPECT_TRUE(look_within("p", 200, 20'971'520));
    EXPECT_TRUE(look_within("p", 0, 0));
    for (const auto& [files, bytes] : std::vector<std::pair<std::size_t, std::uint64_t>>{{201, 0}, {0, 20'971'521}}) {
        const auto within = look_within("p", files, bytes);
        ASSERT_FALSE(within);
        EXPECT_EQ(within.error().message, refusal);
    }
}

}  // namespace
}  // namespace tarnwick::space::looks_test
