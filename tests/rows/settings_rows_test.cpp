/*
 * Checks how settings rows turn into a Settings value and then into a Space. Rows go in through
 * put, settings_in reads the current rows back, and a value that is deleted or fails its check
 * leaves its field absent. The second test runs the full circle: a Space lists its rows, they are
 * stored, and another Space takes them over.
 */
#include "rows/settings_rows.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace tarnwick::space::settings_rows_test {
namespace {

class SettingsRows : public testing::RowsTest {
protected:
    void put(std::string_view key, std::optional<std::string_view> value) { write("member:did:dht:p", key, value); }
};

TEST_F(SettingsRows, OnlyValuesThatPassTheirCheckAreTaken) {
    put("settings/name", "  Garden  ");
    put("settings/description", "plants");
    put("settings/hours", std::string(201, 'h'));  // fails: absent
    put("settings/tier", "members");
    put("settings/tier", "Open");                    // the current value fails: absent
    put("settings/color", "c3");
    put("settings/color", std::nullopt);             // deleted: absent
    put("settings/image", "");
    put("settings/media", R"(["camera","microphone"])");
    put("settings/renderer", "board_2");
    put("settings/kept_layout", "rooms/main");
    put("settings/place/frame/x", "{}");
    put("settings/other", "x");

    // The whole struct is compared, so the refused hours, tier and color must stay at their
    // defaults, and the place and other rows must leave no trace.
    Settings want;
    want.name = "  Garden  ";
    want.description = "plants";
    want.image = "";
    want.media = std::vector<std::string>{"camera", "microphone"};
    want.renderer = "board_2";
    want.kept_layout = "rooms/main";
    EXPECT_EQ(settings_in(rows()), want);
}

TEST_F(SettingsRows, RowsWrittenFromARecordReadBackUnchanged) {
    EXPECT_EQ(settings_in(rows()), Settings{});
    Space record;
    record.name = "Garden";
    record.tier = Tier::own;
    record.media = {"microphone"};
    for (const auto& [key, value] : record.settings_rows()) put(key, value);
    Space copy;
    copy.home = false;
    // take_settings reports whether it changed anything: true here, false on the second call.
    EXPECT_TRUE(copy.take_settings(settings_in(rows())));
    EXPECT_EQ(copy.name, "Garden");
    EXPECT_EQ(copy.tier, Tier::own);
    EXPECT_EQ(copy.media, record.media);
    EXPECT_FALSE(copy.take_settings(settings_in(rows()))) << "applying the same rows again changes nothing";
}

}  // namespace
}  // namespace tarnwick::space::settings_rows_test
