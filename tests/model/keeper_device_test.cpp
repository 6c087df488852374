/*
 * Tests how a device is described, stored and edited. About is what a machine says of itself;
 * Device::fresh turns it into a stored row with a new id, a name and defaults that fit its kind,
 * and a DevicePatch later changes that row. Reading JSON checks shapes, types and known words,
 * while narrower limits are left to patch and About::check: a color of 255 can be read, but not
 * set by a patch. The last tests lay out a small system folder in a temporary place and fix one
 * environment variable, so that they do not depend on the machine they run on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/keeper_device.hpp"
#include "substrate/test_relay.hpp"
#include "tarnwick/version.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::keeper::keeper_device_test {
namespace {

TEST(Device, IdAndNameAloneReadWithDefaultsAndWriteBackSixMembers) {
    auto d = Device::deserialize(R"({"id": "a", "name": "b"})");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->kind, "");
    EXPECT_EQ(d->os, "");
    EXPECT_EQ(d->shape, "");
    EXPECT_EQ(d->uptime, Uptime::around);
    EXPECT_EQ(d->files, Files::sync);
    EXPECT_FALSE(d->primary);
    EXPECT_FALSE(d->color);
    // primary, shape and color are left out while false, empty and unset, which leaves six
    // members. The text is compared whole, so the order of members counts too.
    EXPECT_EQ(to_compact(d->serialize()), R"({"id":"a","name":"b","kind":"","os":"","uptime":"around","files":"sync"})");
}

TEST(Device, ReadsEveryMemberAndItsWords) {
    struct Case {
        const char* text;
        Device expected;
    };
    // These rows show what the reader tolerates. A word may be a string or an object with that one
    // name and null; unknown members are skipped, and names match by case, so "Name":5 does no
    // harm. A row may also be an array in member order. A color may be any value from 0 to 255,
    // and null means unset.
    const Case cases[] = {
        {R"({"id":"a","name":"b","color":null})", Device{"a", "b", "", "", Uptime::around, Files::sync, false, "", {}}},
        {R"({"id":"a","name":"b","color":0})", Device{"a", "b", "", "", Uptime::around, Files::sync, false, "", 0}},
        {R"({"id":"a","name":"b","color":255})", Device{"a", "b", "", "", Uptime::around, Files::sync, false, "", 255}},
        {R"({"id":"a","name":"b","uptime":{"around":null},"files":{"user_only":null}})",
         Device{"a", "b", "", "", Uptime::around, Files::user_only, false, "", {}}},
        {R"({"id":"a","name":"b","uptime":"always_on","location":"x","Name":5})",
         Device{"a", "b", "", "", Uptime::always_on, Files::sync, false, "", {}}},
        {R"(["a","b","phone","iOS","intermittent","user_only",true,"round",12])",
         Device{"a", "b", "phone", "iOS", Uptime::intermittent, Files::user_only, true, "round", 12}},
    };
    for (const auto& c : cases) {
        auto d = Device::deserialize(c.text);
        ASSERT_TRUE(d) << c.text << ": " << d.error().message;
        EXPECT_EQ(*d, c.expected) << c.text;
        // Writing and reading again must give the same device, even where the text changes, as
        // with a row that came in as an array.
        EXPECT_EQ(Device::deserialize(to_compact(d->serialize())), c.expected) << c.text;
    }
}

TEST(Device, RefusesWrongShapesTypesAndWords) {
    // Null stands for nothing only in color; primary and kind refuse it. Words must match exactly,
    // with no capitals, blanks or hyphens. An object used as a word needs exactly one member, and
    // that must be null. A repeated member fails instead of the last one winning, and an array
    // fails when it lacks the name or runs past the nine members.
    const char* cases[] = {
        R"({"id":"a","name":"b","color":256})",
        R"({"id":"a","name":"b","color":-1})",
        R"({"id":"a","name":"b","color":1.5})",
        R"({"id":"a","name":"b","color":"1"})",
        R"({"id":"a","name":"b","primary":null})",
        R"({"id":"a","name":"b","kind":null})",
        R"({"id":"a","name":5})",
        R"({"id":"a","name":"b","uptime":"Around"})",
        R"({"id":"a","name":"b","uptime":"always-on"})",
        R"({"id":"a","name":"b","uptime":""})",
        R"({"id":"a","name":"b","uptime":" around"})",
        R"({"id":"a","name":"b","uptime":{"around":1}})",
        R"({"id":"a","name":"b","uptime":{"around":null,"sync":null}})",
        R"({"id":"a","name":"b","files":"USER_ONLY"})",
        R"({"id":"a","name":"b","name":"c"})",
        R"({"id":"a"})",
        R"({"name":"b"})",
        R"({})",
        R"(["a"])",
        R"(["a","b","","","around","sync",false,"",null,"extra"])",
        R"(null)",
        R"("a")",
        R"(true)",
    };
    for (const char* text : cases) EXPECT_FALSE(Device::deserialize(text)) << text;
}

TEST(Device, WordsAloneReadAsTheDoorRowReadsThem) {
    EXPECT_EQ(read_uptime(json("intermittent")), Uptime::intermittent);
    EXPECT_EQ(read_uptime(json::parse(R"({"always_on":null})")), Uptime::always_on);
    EXPECT_EQ(read_files(json("user_only")), Files::user_only);
    auto wrong = read_uptime(json("sometimes"));
    ASSERT_FALSE(wrong);
    // The error names both the word it was given and the words it would take. Only these fragments
    // are compared, so the rest of the sentence may change.
    EXPECT_NE(wrong.error().message.find("sometimes"), std::string::npos);
    EXPECT_NE(wrong.error().message.find("intermittent"), std::string::npos);
    EXPECT_FALSE(read_files(json(0)));
    EXPECT_STREQ(to_string(Uptime::always_on), "always_on");
    EXPECT_STREQ(to_string(Files::user_only), "user_only");
}

TEST(Device, ListsReadWholeOrNotAtAll) {
    auto none = read_devices("[]");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The two forms of a row may be mixed within one list.
    auto two = read_devices(R"([{"id":"a","name":"b"},["c","d"]])");
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->at(1).id, "c");
    // The third row lacks an id, and that fails the whole list; the two good rows before it are
    // not handed back.
    EXPECT_FALSE(read_devices(R"([{"id":"a","name":"b"},{"id":"c","name":"d"},{"name":"e"}])"));
    // A single row is not taken as a list of one.
    EXPECT_FALSE(read_devices(R"({"id":"a","name":"b"})"));
}

TEST(Device, NamedFromTheDescription) {
    struct Case {
        const char* kind;
        const char* os;
        bool laptop;
        const char* name;
    };
    // The laptop flag matters only for a desktop: a Linux server with it set is still a Linux
    // server, and a Mac is a Mac either way. An iOS or iPadOS tablet is an iPad. Kinds and systems
    // are matched by case, so Phone with ios misses the iPhone name and gets the plain form,
    // system and then kind.
    const Case cases[] = {
        {"desktop", "macOS", true, "Mac"},
        {"desktop", "Linux", true, "Linux laptop"},
        {"desktop", "", true, " laptop"},
        {"desktop", "Linux", false, "Linux desktop"},
        {"tablet", "iPadOS", false, "iPad"},
        {"tablet", "iOS", false, "iPad"},
        {"tablet", "Android", false, "Android tablet"},
        {"phone", "iOS", false, "iPhone"},
        {"phone", "", false, "A phone"},
        {"server", "Linux", true, "Linux server"},
        {"", "", false, "A device"},
        {"", "Linux", false, "Linux device"},
        {"Phone", "ios", false, "ios Phone"},
    };
    for (const auto& c : cases) {
        About about;
        about.kind = c.kind;
        about.os = c.os;
        about.laptop = c.laptop;
        EXPECT_EQ(Device::named_from(about), c.name) << c.kind << "/" << c.os;
    }
}

TEST(Device, FreshRowsTakeTheirWordsFromTheKind) {
    struct Case {
        const char* kind;
        Uptime uptime;
        Files files;
    };
    // Only server, phone and tablet have words of their own; desktop and an empty kind share the
    // defaults that a stored row gets when these members are missing.
    const Case cases[] = {
        {"server", Uptime::always_on, Files::sync},
        {"phone", Uptime::intermittent, Files::user_only},
        {"tablet", Uptime::intermittent, Files::user_only},
        {"desktop", Uptime::around, Files::sync},
        {"", Uptime::around, Files::sync},
    };
    for (const auto& c : cases) {
        About about;
        about.kind = c.kind;
        about.os = "Linux";
        const Device d = Device::fresh(about);
        EXPECT_EQ(d.uptime, c.uptime) << c.kind;
        EXPECT_EQ(d.files, c.files) << c.kind;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.os, "Linux");
        EXPECT_EQ(d.name, Device::named_from(about));
        // A new row never claims to be primary and has no shape or color until a patch or a stored
        // row gives it one.
        EXPECT_FALSE(d.primary || d.color || !d.shape.empty());
        ASSERT_EQ(d.id.size(), 8u);
        EXPECT_EQ(d.id.find_first_not_of("0123456789abcdef"), std::string::npos) << d.id;
    }
    // Two equal descriptions still get different ids, so the id is not worked out from the
    // description.
    EXPECT_NE(Device::fresh(About{}).id, Device::fresh(About{}).id);
}

TEST(Device, PatchChecksEverythingBeforeChangingAnything) {
    // Shape and color start out set, so that a patch that clears them, or fails halfway, can be
    // seen.
    const Device start{"a", "Old", "desktop", "Linux", Uptime::around, Files::sync, false, "box", 5};
    const std::string letters64(64, 'x');
    struct Case {
        const char* what;
        DevicePatch patch;
        const char* refusal;  // nullptr: accepted
    };
    // The name's limit counts characters as given, blanks included: 64 letters between two blanks
    // make 66 and are refused, 63 letters and one blank make 64 and pass. Characters are not
    // bytes, so 64 two-byte letters, 128 bytes, pass as well. Shape is checked first, then color,
    // then name, and the first failure is the one reported.
    const Case cases[] = {
        {"capital shape", DevicePatch{{}, Uptime::always_on, {}, "Laptop", {}}, "a device's kind is a short lowercase word"},
        {"17-letter shape", DevicePatch{{}, {}, {}, std::string(17, 'a'), {}}, "a device's kind is a short lowercase word"},
        {"16-letter shape", DevicePatch{{}, {}, {}, std::string(16, 'a'), {}}, nullptr},
        {"empty shape", DevicePatch{{}, {}, {}, "", {}}, nullptr},
        {"color 13", DevicePatch{{}, {}, {}, {}, 13}, "a device's color is 1 to 12"},
        {"color 12", DevicePatch{{}, {}, {}, {}, 12}, nullptr},
        {"color 0", DevicePatch{{}, {}, {}, {}, 0}, nullptr},
        {"blank name", DevicePatch{"   ", Uptime::always_on, Files::user_only, {}, {}}, "a device name is one to 64 characters"},
        {"64 letters in blanks", DevicePatch{" " + letters64 + " ", Uptime::always_on, Files::user_only, {}, {}},
         "a device name is one to 64 characters"},
        {"63 letters and a blank", DevicePatch{letters64.substr(1) + " ", {}, {}, {}, {}}, nullptr},
        {"64 two-byte letters", DevicePatch{[] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }(),
                                            {}, {}, {}, {}}, nullptr},
        {"shape before color", DevicePatch{{}, {}, {}, "A", 13}, "a device's kind is a short lowercase word"},
        {"color before name", DevicePatch{"", {}, {}, {}, 13}, "a device's color is 1 to 12"},
    };
    for (const auto& c : cases) {
        // Each case patches its own copy, so an accepted patch does not leak into the next case.
        Device d = start;
        auto done = d.patch(c.patch);
        if (c.refusal) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().message, c.refusal) << c.what;
            // This is where a half-applied patch would show: several refused cases also carry a
            // valid uptime or files, which must not have been stored.
            EXPECT_EQ(d, start) << c.what;
        } else {
            EXPECT_TRUE(done) << c.what << ": " << done.error().message;
        }
    }

    Device d = start;
    const std::string letters62(62, 'y');
    // An empty shape and a color of 0 clear those parts. The name, 62 letters and two blanks, is
    // exactly 64 characters as given and is stored without the blanks.
    ASSERT_TRUE(d.patch(DevicePatch{" " + letters62 + " ", Uptime::intermittent, Files::user_only, "", 0}));
    EXPECT_EQ(d, (Device{"a", letters62, "desktop", "Linux", Uptime::intermittent, Files::user_only, false, "", {}}));
    ASSERT_TRUE(d.patch(DevicePatch{{}, {}, {}, {}, 12}));
    EXPECT_EQ(d.color, std::uint8_t{12});
    // A patch with nothing in it succeeds. A missing name is not the same as a blank one, which
    // would be refused.
    ASSERT_TRUE(d.patch(DevicePatch{}));
    EXPECT_EQ(d.name, letters62);
}

TEST(DevicePatch, NullOrMissingMembersLeaveTheirPartAlone) {
    auto p = DevicePatch::deserialize(R"({"name": null, "uptime": "around", "shape": "", "color": null, "other": 1})");
    ASSERT_TRUE(p) << p.error().message;
    // Null and missing both come out as no change, but the empty shape is kept as a value, because
    // it clears the shape. For color the clearing value is 0, since null leaves it alone.
    EXPECT_EQ(*p, (DevicePatch{{}, Uptime::around, {}, "", {}}));
    // Only what does not fit the types is refused here. A color of 13 would be read and then
    // refused by patch; 256 fails already at reading.
    for (const char* bad : {R"({"color": 256})", R"({"color": -1})", R"({"files": "all"})", R"({"name": 1})",
                            R"({"name": "a", "name": "b"})", R"([])"})
        EXPECT_FALSE(DevicePatch::deserialize(bad)) << bad;
}

TEST(About, ReadsDefaultsAndWritesFlagsOnlyWhenTrue) {
    auto empty = About::deserialize("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, About{});
    // The five texts are written even when empty, the flags only when true, so a flag that is
    // false looks the same as one never given.
    EXPECT_EQ(to_compact(empty->serialize()), R"({"kind":"","os":"","browser":"","timezone":"","language":""})");
    About a;
    a.kind = "desktop";
    a.daemon = true;
    a.shared_only = true;
    EXPECT_EQ(to_compact(a.serialize()),
              R"({"kind":"desktop","os":"","browser":"","timezone":"","language":"","daemon":true,"shared_only":true})");
    EXPECT_EQ(About::deserialize(to_compact(a.serialize())), a);
    // Null is refused for a text here, unlike in a patch, where it means no change.
    for (const char* bad : {R"({"kind": "a", "kind": "b"})", R"({"daemon": "yes"})", R"({"os": null})", R"([])"})
        EXPECT_FALSE(About::deserialize(bad)) << bad;
    auto twice = About::deserialize(R"({"kind": "a", "kind": "b"})");
    EXPECT_EQ(twice.error().message, "duplicate field `kind`");
}

TEST(About, CheckTakesKnownKindsAndCountsCharactersNotBytes) {
    // Holds 64 characters in 128 bytes, so a limit counted in bytes would refuse it.
    const std::string two_byte_64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    struct Case {
        const char* what;
        About about;
        std::optional<std::string> error;
    };
    // Starts from an empty description, which passes the check, and changes only what the case is
    // about, so an error can come only from that.
    const auto with = [](auto set) {
        About a;
        set(a);
        return a;
    };
    const std::vector<Case> cases = {
        {"empty kind", About{}, std::nullopt},
        {"each kind", with([](About& a) { a.kind = "phone"; }), std::nullopt},
        {"capitalised kind", with([](About& a) { a.kind = "Desktop"; }), "unknown device kind: Desktop"},
        {"64 characters", with([](About& a) { a.timezone = std::string(64, 'z'); }), std::nullopt},
        {"65 characters", with([](About& a) { a.timezone = std::string(65, 'z'); }), "device description too long"},
        {"64 two-byte characters", with([&](About& a) { a.language = two_byte_64; }), std::nullopt},
        {"65 two-byte characters", with([&](About& a) { a.os = two_byte_64 + "\xC3\xA9"; }),
         "device description too long"},
        {"browser too long", with([](About& a) { a.browser = std::string(65, 'b'); }), "device description too long"},
        // The kind is checked first.
        {"both wrong", with([](About& a) {
             a.kind = "car";
             a.os = std::string(65, 'o');
         }),
         "unknown device kind: car"},
        {"flags are not looked at", with([](About& a) { a.daemon = a.laptop = a.shared_only = true; }), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto checked = c.about.check();
        if (c.error) {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message, *c.error) << c.what;
        } else {
            EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error().message);
        }
    }
}

// temp() takes the place of the system folder that Linux mounts at /sys. this_machine looks below
// the folder it is given, so these files, and not the real hardware, decide the result.
class ThisMachine : public testing::TempFolderTest {
protected:
    void chassis(std::string_view text) { spill(temp() / "class" / "dmi" / "id" / "chassis_type", text); }
    void battery(std::string_view name) {
        // The folder is left empty: the name of the supply is all that this_machine has to go by
        // here.
        std::filesystem::create_directories(temp() / "class" / "power_supply" / name);
    }
    // Keeps the variable unset during each test; otherwise one set in the shell that runs the
    // tests would turn the expected desktops into servers.
    testing::ScopedEnv serve{"TARNWICK1_SERVE", nullptr};
};

TEST_F(ThisMachine, NoBatteryAndADesktopChassisWriteOnlyTheDaemonFlag) {
    chassis("3\n");
    battery("AC");
    const About a = About::this_machine(temp());
    // The version comes from k_version, so the expected text follows a release by itself. An AC
    // supply is no battery, and chassis 3 is not portable, so no laptop flag is written.
    EXPECT_EQ(to_compact(a.serialize()), R"({"kind":"desktop","os":"Linux","browser":"Tarnwick )" +
                                             std::string(k_version) + R"(","timezone":"","language":"","daemon":true})");
    EXPECT_TRUE(a.check());
}

TEST_F(ThisMachine, LaptopFromABatteryOrAPortableChassis) {
    struct Case {
        const char* chassis;  // none: no file
        const char* battery;  // none: no power_supply folder
        bool laptop;
    };
    // Either sign is enough: chassis 3 with BAT1 is a laptop. Types 8, 9, 10 and 14 count as
    // portable, and blanks, a newline or a plus sign around the number do no harm, but two
    // numbers, a word or an empty file count as no answer. Of the supplies, BAT0 and BAT1 count
    // and ADP1 does not.
    const std::vector<Case> cases = {
        {"10\n", nullptr, true},   {" +9 ", nullptr, true},    {"14", nullptr, true},   {"8", nullptr, true},
        {"300", nullptr, false},    {"3", nullptr, false},      {"ten", nullptr, false}, {"", nullptr, false},
        {"10 10", nullptr, false},  {nullptr, "BAT0", true},     {nullptr, "ADP1", false}, {nullptr, nullptr, false},
        {"3", "BAT1", true},
    };
    for (const auto& c : cases) {
        // All cases share one folder. Without this, the BAT0 of one row would still be there for
        // the ADP1 row after it and make that a laptop too.
        std::filesystem::remove_all(temp() / "class");
        if (c.chassis) chassis(c.chassis);
        if (c.battery) battery(c.battery);
        EXPECT_EQ(About::this_machine(temp()).laptop, c.laptop)
            << (c.chassis ? c.chassis : "-") << " / " << (c.battery ? c.battery : "-");
    }
}

TEST_F(ThisMachine, ServeSetAtAllMakesAServer) {
    {
        // Set but empty, which shows that being present is what counts, not the value.
        testing::ScopedEnv empty{"TARNWICK1_SERVE", ""};
        EXPECT_EQ(About::this_machine(temp()).kind, "server");
    }
    // The inner setting has ended with its block, so the variable is unset again. No chassis or
    // battery was laid out either, so desktop is also the answer when nothing is known.
    EXPECT_EQ(About::this_machine(temp()).kind, "desktop");
}

}  // namespace
}  // namespace tarnwick::keeper::keeper_device_test
