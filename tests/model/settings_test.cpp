/*
 * Pins which setting values are accepted, with the exact message for each refusal, and how
 * accepted values reach a space's record. Values go through check_setting; Settings::take collects
 * the ones that pass; take_settings copies them into a Space and returns whether something
 * changed, which tells a caller that the record needs saving. The tables state limits on both
 * sides of the edge. The last test carries a change through saving and loading.
 */
#include "model/settings.hpp"

#include <gtest/gtest.h>

#include "common/temp_folder.hpp"
#include "util/encoding.hpp"

namespace tarnwick::space::settings_test {
namespace {

// Acceptance is written as an empty message, because expect_cases turns an accepted value into an
// empty string before comparing.
constexpr const char* k_ok = "";

// `n` characters of two bytes each, so that counts in characters and in
// bytes part ways.
std::string wide(std::size_t n) {
    std::string out;
    // U+00E9 takes two bytes in UTF-8, so wide(600) is 600 characters but 1200 bytes. A limit
    // counted in the wrong unit fails at once.
    for (std::size_t i = 0; i < n; ++i) out += "\u00e9";
    return out;
}

std::string jpeg_base64url(std::string_view tail) {
    // The three bytes a JPEG begins with. The tail is arbitrary text, so the picture check can't
    // be looking further than the start.
    Bytes bytes = {0xFF, 0xD8, 0xFF};
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return base64url_encode(bytes);
}

struct SettingCase {
    std::string key;
    std::string value;
    std::string refusal;  // k_ok: accepted
};

// Compares the whole message, not only the refusal, so a value refused for the wrong reason fails
// too. Each refusal must also be of the kind invalid.
void expect_cases(const std::vector<SettingCase>& cases) {
    for (const auto& c : cases) {
        const auto got = check_setting(c.key, c.value);
        EXPECT_EQ(got ? std::string() : got.error().message, c.refusal) << c.key << " = " << c.value;
        if (!got) {
            EXPECT_EQ(got.error().kind, ErrorKind::invalid);
        }
    }
}

TEST(CheckSetting, TextsTiersColoursAndFrames) {
    const std::string colour = "a colour is a token or a CSS colour";
    const std::string frame = "a frame id is 1–64 of a-z, 0-9 and _";
    // Limits are in characters for description and hours but in bytes for a colour: 33 wide
    // characters are 66 bytes and too long. Control characters are refused in a colour, U+0085 and
    // 0x7F included. A name may have spaces around it, while a tier must match exactly. An empty
    // name or tier is refused, but an empty description, colour or renderer is a valid value.
    // Unknown settings and keys outside the settings pass unchecked, whatever their bytes.
    expect_cases({
        {"settings/name", "  Garden  ", k_ok},
        {"settings/name", "a/b", "a name is one plain segment: no slashes, and it does not start with a dot"},
        {"settings/name", "", "a name is 1..128 characters"},
        {"settings/tier", "own", k_ok},
        {"settings/tier", "open", k_ok},
        {"settings/tier", "members", k_ok},
        {"settings/tier", "Open", "a tier is open, members or own"},
        {"settings/tier", "", "a tier is open, members or own"},
        {"settings/tier", "own ", "a tier is open, members or own"},
        {"settings/description", wide(600), k_ok},
        {"settings/description", wide(601), "a description is at most 600 characters"},
        {"settings/description", "", k_ok},
        {"settings/hours", wide(200), k_ok},
        {"settings/hours", std::string(201, 'h'), "the message is at most 200 characters"},
        {"settings/color", std::string(64, 'c'), k_ok},
        {"settings/color", std::string(65, 'c'), colour},
        {"settings/color", wide(33), colour},  // 66 bytes
        {"settings/color", "c1\tx", colour},
        {"settings/color", "red\u0085", colour},
        {"settings/color", "red\x7f", colour},
        {"settings/color", "red\xff", colour},
        {"settings/color", "", k_ok},
        {"settings/color", "#ff8800", k_ok},
        {"settings/renderer", "", k_ok},
        {"settings/renderer", "notes_2", k_ok},
        {"settings/renderer", std::string(64, 'a'), k_ok},
        {"settings/renderer", std::string(65, 'a'), frame},
        {"settings/renderer", "Notes", frame},
        {"settings/renderer", "a-b", frame},
        {"settings/unknown", std::string("\0\xff", 2), k_ok},
        {"member/x", "anything", k_ok},
    });
    EXPECT_TRUE(check_frame_id("a_1"));
    EXPECT_EQ(check_frame_id("").error().message, frame);
}

TEST(CheckSetting, KeptLayouts) {
    const std::string refusal = "a layout kept in the space is named by its folder's path";
    // Paths whose first folder begins like "_meta" are refused, and the comparison is loose:
    // "_Meta./x" falls under it despite its capital and its dot. ".." is refused anywhere in the
    // path, not just at the front. An empty value is accepted.
    expect_cases({
        {"settings/kept_layout", "layouts/main", k_ok},
        {"settings/kept_layout", "", k_ok},
        {"settings/kept_layout", std::string(400, 'l'), k_ok},
        {"settings/kept_layout", std::string(401, 'l'), refusal},
        {"settings/kept_layout", "_meta/x", refusal},
        {"settings/kept_layout", "_metadata", refusal},
        {"settings/kept_layout", "_Meta./x", refusal},
        {"settings/kept_layout", "../x", refusal},
        {"settings/kept_layout", "a/../x", refusal},
        {"settings/kept_layout", "/", refusal},
        {"settings/kept_layout", std::string("a\0b", 3), refusal},
    });
}

TEST(CheckSetting, Places) {
    const std::string object = "a place is a JSON object";
    // The checks run in a fixed order that the messages reveal. The label of 2040 letters makes a
    // value of 10 + 2040 + 2 = 2052 bytes, and the size is reported, not the label. A channel is
    // read as a number after "c", so "c07" and "c+7" count as 7, while "c0", "c13" and "c256" are
    // out of range. Unknown members are ignored, and "X" is one because letter case matters.
    expect_cases({
        {"settings/place/frame/", "{}", k_ok},
        {"settings/place/frame/notes", R"({"x":1,"y":-2.5,"z":0,"w":3,"h":4,"d":5,"rot":90})", k_ok},
        {"settings/place/file/a/b.txt", R"({"open":true,"label":"Desk","color":"c12"})", k_ok},
        {"settings/place/other/x", "{}", "a place names frame/<id> or file/<path>"},
        {"settings/place/framex", "{}", "a place names frame/<id> or file/<path>"},
        {"settings/place/frame/n", R"({"label":")" + std::string(2040, 'a') + R"("})", "a place is at most 2048 bytes"},
        {"settings/place/frame/n", "[]", object},
        {"settings/place/frame/n", "", object},
        {"settings/place/frame/n", "{", object},
        {"settings/place/frame/n", "null", object},
        {"settings/place/frame/n", R"({"x":"1"})", "x is a finite number"},
        {"settings/place/frame/n", R"({"rot":null})", "rot is a finite number"},
        // A number beyond a double's range does not read as JSON at all.
        {"settings/place/frame/n", R"({"h":1e999})", object},
        {"settings/place/frame/n", R"({"open":1})", "open is true or false"},
        {"settings/place/frame/n", R"({"label":")" + std::string(200, 'a') + R"("})", k_ok},
        {"settings/place/frame/n", R"({"label":")" + std::string(201, 'a') + R"("})",
         "a label is at most 200 characters"},
        {"settings/place/frame/n", R"({"label":"a\tb"})", "a label is at most 200 characters"},
        {"settings/place/frame/n", R"({"label":5})", "a label is at most 200 characters"},
        {"settings/place/frame/n", R"({"color":"c13"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"c0"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"c"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"c-1"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"c256"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"C7"})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":7})", "a color is a channel, c1 to c12"},
        {"settings/place/frame/n", R"({"color":"c7"})", k_ok},
        {"settings/place/frame/n", R"({"color":"c07"})", k_ok},
        {"settings/place/frame/n", R"({"color":"c+7"})", k_ok},
        {"settings/place/frame/n", R"({"other":[1,{"x":"no"}],"X":"no"})", k_ok},
        // The first failing member in byte order of the keys gives the error.
        {"settings/place/frame/n", R"({"y":"no","open":"no","label":5})", "a label is at most 200 characters"},
        {"settings/place/frame/n", R"({"y":"no","x":"no"})", "x is a finite number"},
    });
    // Called directly, the check has to recognise a key outside the places by itself.
    EXPECT_EQ(check_place("settings/x", "{}").error().message, "a place names frame/<id> or file/<path>");
}

TEST(CheckSetting, MediaAndPictures) {
    const std::string media = "a list of camera, microphone";
    const std::string base64 = "the picture is not base64url";
    const std::string picture = jpeg_base64url("tail");
    // "tail" after the three leading bytes makes 7 bytes, which would need padding in the padded
    // form. This confirms that the encoder adds none, so the accepted picture really is in the
    // unpadded form.
    ASSERT_EQ(picture.find('='), std::string::npos);
    // Four bytes make six characters, so "==" is the correct padding to reach eight. The value is
    // refused for having padding at all, not for having the wrong amount.
    const std::string padded = jpeg_base64url("x") + "==";
    // Media may come in any order or be empty, but a repeat is refused. For pictures an empty
    // value is accepted. 65537 characters are one over 64 KB; a single character left over after
    // groups of four can't be base64url, yet the size is what gets reported, so it is checked
    // before decoding.
    expect_cases({
        {"settings/media", "[]", k_ok},
        {"settings/media", R"(["camera","microphone"])", k_ok},
        {"settings/media", R"(["microphone"])", k_ok},
        {"settings/media", R"(["camera","camera"])", media},
        {"settings/media", R"(["Camera"])", media},
        {"settings/media", R"(["screen"])", media},
        {"settings/media", R"([1])", media},
        {"settings/media", R"("camera")", media},
        {"settings/media", "", media},
        {"settings/image", "", k_ok},
        {"settings/image", picture, k_ok},
        {"settings/image", padded, base64},
        {"settings/image", "ab+/", base64},
        {"settings/image", "a", base64},
        {"settings/image", base64url_encode(Bytes{0xFF, 0xD8}), "the picture is not a JPEG"},
        {"settings/image", base64url_encode(Bytes{0x89, 'P', 'N', 'G'}), "the picture is not a JPEG"},
        {"settings/image", std::string(65537, 'A'), "the picture is over 64 KB"},
    });
    EXPECT_TRUE(check_media("[]"));
    EXPECT_EQ(check_image("=").error().message, base64);
}

TEST(SettingTexts, SaidAndLayoutIds) {
    // The cut is at 600 characters, not bytes, so no two-byte character is split.
    EXPECT_EQ(said(wide(601)), wide(600));
    EXPECT_EQ(said("short"), "short");
    EXPECT_EQ(said(""), "");
    // The id is made from the last part of the path: lower case, with spaces and hyphens turned
    // into underscores, so "layouts/Main Room" gives "l_main_room". An accented letter becomes its
    // plain one, and letters with no such form drop out. What follows "l_" is cut at 60
    // characters. Different paths can share an id, as the two that give a bare "l_" show.
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"", ""},
        {"layouts/", "l_"},
        {"layouts/Main Room", "l_main_room"},
        {"Caf\u00e9-Plan", "l_cafe_plan"},
        {"a/\u65e5\u672c", "l_"},
        {"x/" + std::string(70, 'a'), "l_" + std::string(60, 'a')},
    };
    for (const auto& [path, id] : layouts) EXPECT_EQ(layout_id_of(path), id) << path;
}

// take returns nothing to check here; a value that fails, like the colour of 65 characters, simply
// leaves its field unset. A place and an unknown setting pass the check but have no field, so they
// leave no trace either.
TEST(Settings, TakeKeepsOnlyValuesThatPass) {
    Settings s;
    s.take("settings/tier", "own");
    s.take("settings/media", R"(["microphone","camera"])");
    s.take("settings/name", "Garden");
    s.take("settings/color", std::string(65, 'c'));
    s.take("settings/description", "");
    s.take("settings/place/frame/x", "{}");
    s.take("settings/other", "x");
    Settings want;
    want.tier = Tier::own;
    want.media = std::vector<std::string>{"microphone", "camera"};
    want.name = "Garden";
    // Set to empty, not unset: an empty description is a real value that clears the old one when
    // applied.
    want.description = "";
    EXPECT_EQ(s, want);
}

class TakeSettings : public ::testing::Test {
protected:
    // Builds a new record on each call, so a test may change its copy and still compare it with an
    // untouched one.
    Space record() const {
        Space s;
        s.name = "Garden";
        s.description = "plants";
        s.hours = "9-5";
        s.tier = Tier::members;
        s.color = "c3";
        s.media = {"camera"};
        s.renderer = "board";
        s.layout = "layouts/main";
        s.layout_id = "l_main";
        s.layout_approved = "yes";
        return s;
    }
};

TEST_F(TakeSettings, RowsOfTheRecordChangeNothing) {
    Space s = record();
    const auto rows = s.settings_rows();
    // The order of the rows is part of the expectation. The image is unset and still gets a row,
    // with an empty value, while the layout gets none.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"settings/name", "Garden"},  {"settings/description", "plants"}, {"settings/hours", "9-5"},
        {"settings/tier", "members"}, {"settings/color", "c3"},           {"settings/image", ""},
        {"settings/media", R"(["camera"])"}, {"settings/renderer", "board"},
    };
    EXPECT_EQ(rows, want);
    Settings read;
    for (const auto& [key, value] : rows) read.take(key, value);
    // Reading a record's own rows back must not count as a change, or each reading would cause
    // another save.
    EXPECT_FALSE(s.take_settings(read));
    EXPECT_EQ(s, record());
    EXPECT_FALSE(s.take_settings(Settings{}));
    Space empty;
    // Index 6 is the media row in the order listed above. With no media it is an empty JSON list,
    // which check_setting accepts, whereas an empty text would be refused.
    EXPECT_EQ(empty.settings_rows()[6].second, "[]");
}

TEST_F(TakeSettings, EachFieldReportsItsChange) {
    struct Case {
        const char* what;
        Settings settings;
    };
    // One field at a time, so that a field left out of the comparison can't hide behind another
    // one that changed. Empty values count as changes where the record holds something, as for
    // description, media and renderer.
    const std::vector<Case> cases = {
        {"name", Settings{.name = "Shed"}},
        {"description", Settings{.description = ""}},
        {"hours", Settings{.hours = "closed"}},
        {"tier", Settings{.tier = Tier::open}},
        {"color", Settings{.color = "c4"}},
        {"image", Settings{.image = "x"}},
        {"media", Settings{.media = std::vector<std::string>{}}},
        {"renderer", Settings{.renderer = ""}},
    };
    for (const auto& c : cases) {
        Space s = record();
        EXPECT_TRUE(s.take_settings(c.settings)) << c.what;
        // The approval belongs to the layout and must survive changes to the other settings.
        EXPECT_EQ(s.layout_approved, "yes") << c.what;
    }
}

TEST_F(TakeSettings, AKeptLayoutAloneIsAChange) {
    Space s = record();
    // A new layout path sets the id from its last part and withdraws the approval, since that was
    // given for the old layout. Taking the same path again, as below, is no change and keeps the
    // approval.
    EXPECT_TRUE(s.take_settings(Settings{.kept_layout = "rooms/Big Hall"}));
    EXPECT_EQ(s.layout, "rooms/Big Hall");
    EXPECT_EQ(s.layout_id, "l_big_hall");
    EXPECT_EQ(s.layout_approved, std::nullopt);
    Space same = record();
    EXPECT_FALSE(same.take_settings(Settings{.kept_layout = "layouts/main"}));
    EXPECT_EQ(same.layout_approved, "yes");
}

TEST_F(TakeSettings, TiersNeverChangeTheHomeAndReachTheReplica) {
    Space home = record();
    home.home = true;
    // The home keeps its tier, and since nothing else was set the call reports no change.
    EXPECT_FALSE(home.take_settings(Settings{.tier = Tier::open}));
    EXPECT_EQ(home.tier, Tier::members);

    Space joined = record();
    // The replica entry is optional and must exist before its fields are set. A changed tier goes
    // to both the space and this entry.
    joined.replica.emplace();
    joined.replica->address = "a";
    joined.replica->tier = Tier::members;
    EXPECT_TRUE(joined.take_settings(Settings{.tier = Tier::own}));
    EXPECT_EQ(joined.tier, Tier::own);
    EXPECT_EQ(joined.replica->tier, Tier::own);
    // The replica's entry alone behind: still a change, so it is saved.
    joined.replica->tier = Tier::open;
    EXPECT_TRUE(joined.take_settings(Settings{.tier = Tier::own}));
    EXPECT_EQ(joined.replica->tier, Tier::own);
}

class SettingsRecord : public testing::TempFolderTest {};

TEST_F(SettingsRecord, AppliedSettingsAreSavedThroughTheRecordsWriter) {
    Space s = Space::make(1, "Garden");
    // The record is saved once before the change, so the second save has to replace an existing
    // one and the load must not bring back the old values.
    ASSERT_TRUE(s.save(temp()));
    // Designated initialisers must follow the order in which the fields are declared, so a field
    // added to this list has to go in its place.
    ASSERT_TRUE(s.take_settings(Settings{.description = "plants", .tier = Tier::open, .kept_layout = "l/main"}));
    ASSERT_TRUE(s.save(temp()));
    const auto back = Space::load(temp());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->layout_id, "l_main");
}

}  // namespace
}  // namespace tarnwick::space::settings_test
