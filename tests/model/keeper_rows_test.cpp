/*
 * Checks how `keeper_rows` turns a Keeper and its input flags into keyed text rows. A plain row
 * carries a value or asks for a deletion, and a family groups the rows under one prefix. The tests
 * render the rows as lines, then compare them with those of a base record, so that each case lists
 * just what its fields change. The values are compared as exact text, which pins down the key
 * order inside the JSON as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/keeper_rows.hpp"

namespace tarnwick::me::keeper_rows_test {
namespace {

// One line per row: "key=value", "key -" for a deletion, and family rows
// as "[prefix] key=value"; an empty family as "[prefix]".
std::vector<std::string> rendered(const KeeperRows& rows) {
    std::vector<std::string> out;
    // A row without a value is a deletion, which is not the same as a row that is missing: both
    // have to be visible in the text.
    for (const auto& [key, value] : rows.rows) out.push_back(value ? key + "=" + *value : key + " -");
    for (const auto& [prefix, family] : rows.families) {
        // An empty family gets a line of its own, since otherwise it would look the same as a
        // family that was not put at all. The device cases depend on that difference.
        if (family.empty()) out.push_back("[" + prefix + "]");
        for (const auto& [key, value] : family) out.push_back("[" + prefix + "] " + key + "=" + value);
    }
    return out;
}

// The lines that differ from the empty record's rows: "+ line" added,
// "- line" gone, in that order.
std::string changed(const KeeperRows& base, const KeeperRows& rows) {
    // The sets serve for lookup and the vectors keep the row order for the output. Lines are
    // compared whole, so a new value for an old key shows up twice, once as added and once as
    // gone. Equal rows give an empty string.
    const auto a = rendered(base);
    const auto b = rendered(rows);
    const std::set<std::string> before(a.begin(), a.end());
    const std::set<std::string> after(b.begin(), b.end());
    std::ostringstream out;
    for (const auto& line : b)
        if (!before.contains(line)) out << "+ " << line << "\n";
    for (const auto& line : a)
        if (!after.contains(line)) out << "- " << line << "\n";
    return out.str();
}

TEST(KeeperRows, EmptyRecordWantsTheFixedRowsAndDeletesEverySetting) {
    // An unset setting becomes a deletion, so an older value does not linger, while defaults,
    // display and pointers are written even when empty. An unset avatar or tools list gives no row
    // of either kind.
    const auto rows = keeper_rows(keeper::Keeper{}, {});
    std::string text;
    for (const auto& line : rendered(rows)) text += line + "\n";
    EXPECT_EQ(text,
              "me/defaults={}\n"
              "me/display={\"avatar\":\"\"}\n"
              "me/pointers={}\n"
              "me/setting/ai_work -\n"
              "me/setting/backup -\n"
              "me/setting/backups -\n"
              "me/setting/chat_sound -\n"
              "me/setting/mailboxes -\n"
              "me/setting/mode -\n"
              "me/setting/presence -\n"
              "me/setting/public_profile -\n"
              "[me/prefs/]\n");
}

struct Case {
    const char* name;
    // Changes a fresh record and fresh input; `changed` is then the expected difference from the
    // rows of an empty record.
    std::function<void(keeper::Keeper&, KeeperRowsInput&)> set;
    const char* changed;
};

keeper::Note note_of(std::string os) {
    keeper::Note note;
    note.about.kind = "desktop";
    // The browser, language and timezone stay unset and appear as empty strings in the expected
    // note, because a note is written with all its fields.
    note.about.os = std::move(os);
    note.first_seen = 1;
    note.last_seen = 2;
    note.device = "d1";
    note.mine = true;
    return note;
}

// A setting that gains a value gives two lines: "+" with the value and "-" for the deletion that
// the empty record had. Fields outside the settings that have no row in the empty record, such as
// the avatar, give the "+" line alone.
const Case k_cases[] = {
    {"display sorted, face inside sorted",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         k.display.name = "Ada";
         // The face keys come out in alphabetical order, hue before text, although the face is
         // built with its text first.
         k.display.face = hail::Face{"A", 10, 2, 1};
     },
     "+ me/display={\"avatar\":\"\",\"face\":{\"hue\":10,\"seed\":2,\"style\":1,\"text\":\"A\"},\"name\":\"Ada\"}\n"
     "- me/display={\"avatar\":\"\"}\n"},
    {"avatar apart: the display row is unchanged",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.display.avatar = "QUJD"; },
     "+ me/avatar=QUJD\n"},
    {"devices and hardware with the identity key",
     [](keeper::Keeper& k, KeeperRowsInput& in) {
         // The device and hardware families are put only while this flag is set. Two cases further
         // on, similar data without it gives no rows at all, not even an empty family.
         in.identity = true;
         // The devices are listed as b, a and come out sorted. Having no note, did:b gets a null
         // one, and did:a is not in `remote`, so its flag is false.
         k.devices = {"did:b", "did:a"};
         k.remote = {"did:b"};
         k.notes["did:a"] = note_of("Linux");
         // The device list decides which rows exist: this note belongs to no listed device and is
         // dropped.
         k.notes["did:z"] = note_of("not a device");
         // Hardware keeps its field order and leaves out what is not set: d1 has no shape, and d2
         // has neither a primary mark nor a color.
         k.hardware.push_back({"d1", "Box", "desktop", "Linux", keeper::Uptime::always_on, keeper::Files::sync, true,
                               "", std::uint8_t{3}});
         k.hardware.push_back({"d2", "Pad", "tablet", "iPadOS", keeper::Uptime::around, keeper::Files::user_only,
                               false, "round", std::nullopt});
     },
     "+ [me/device/] me/device/did:a={\"note\":{\"about\":{\"browser\":\"\",\"kind\":\"desktop\",\"language\":\"\","
     "\"os\":\"Linux\",\"timezone\":\"\"},\"device\":\"d1\",\"first_seen\":1,\"last_seen\":2,\"mine\":true},"
     "\"remote\":false}\n"
     "+ [me/device/] me/device/did:b={\"note\":null,\"remote\":true}\n"
     "+ [me/hardware/] me/hardware/d1={\"id\":\"d1\",\"name\":\"Box\",\"kind\":\"desktop\",\"os\":\"Linux\","
     "\"uptime\":\"always_on\",\"files\":\"sync\",\"primary\":true,\"color\":3}\n"
     "+ [me/hardware/] me/hardware/d2={\"id\":\"d2\",\"name\":\"Pad\",\"kind\":\"tablet\",\"os\":\"iPadOS\","
     "\"uptime\":\"around\",\"files\":\"user_only\",\"shape\":\"round\"}\n"},
    {"the identity key with no devices puts both families empty",
     [](keeper::Keeper&, KeeperRowsInput& in) { in.identity = true; },
     "+ [me/device/]\n"
     "+ [me/hardware/]\n"},
    {"a device of someone else's account puts no device family at all",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         k.devices = {"did:a"};
         k.notes["did:a"] = note_of("Linux");
         k.hardware.push_back({"d1", "Box", "desktop", "Linux", keeper::Uptime::always_on, keeper::Files::sync, true,
                               "", std::nullopt});
     },
     ""},
    {"tools set but empty", [](keeper::Keeper& k, KeeperRowsInput&) { k.tools.emplace(); }, "+ me/tools=[]\n"},
    {"tools in their order",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.tools = std::vector<std::string>{"zed", "abc"}; },
     "+ me/tools=[\"zed\",\"abc\"]\n"},
    {"defaults sorted",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.defaults = {{"page", "p1"}, {"chat", "c1"}}; },
     "+ me/defaults={\"chat\":\"c1\",\"page\":\"p1\"}\n"
     "- me/defaults={}\n"},
    {"pointers sorted by name, each in its field order",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         // The names are sorted, blog before shop, but inside each pointer the fields keep their
         // own order. Empty texts and a false `public` are still written.
         k.pointers["shop"] = {"s1", "https://a/", "Shop", "", false};
         k.pointers["blog"] = {"s2", "https://b/", "Blog", "words", true};
     },
     "+ me/pointers={\"blog\":{\"space\":\"s2\",\"url\":\"https://b/\",\"title\":\"Blog\",\"description\":\"words\","
     "\"public\":true},\"shop\":{\"space\":\"s1\",\"url\":\"https://a/\",\"title\":\"Shop\",\"description\":\"\","
     "\"public\":false}}\n"
     "- me/pointers={}\n"},
    {"the three flags",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         k.public_profile = true;
         // A flag has three states: unset deletes the row, while false is a value of its own and
         // must be written.
         k.presence = false;
         k.chat_sound = true;
     },
     "+ me/setting/chat_sound=true\n"
     "+ me/setting/presence=false\n"
     "+ me/setting/public_profile=true\n"
     "- me/setting/chat_sound -\n"
     "- me/setting/presence -\n"
     "- me/setting/public_profile -\n"},
    {"mode and mailboxes, an empty list included",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         k.mode = "night";
         // A list that is present but empty is written as [], unlike an unset one, which asks for
         // a deletion. Tools make the same distinction with `emplace`, except that an unset tools
         // list has no row at all.
         k.mailboxes.emplace();
     },
     "+ me/setting/mailboxes=[]\n"
     "+ me/setting/mode=\"night\"\n"
     "- me/setting/mailboxes -\n"
     "- me/setting/mode -\n"},
    {"ai work sorted",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.ai_work = keeper::AiWork{true, "sp"}; },
     "+ me/setting/ai_work={\"on\":true,\"space\":\"sp\"}\n"
     "- me/setting/ai_work -\n"},
    {"backups without its share of the disk",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.backups = backup::Settings{false, 90, 10}; },
     "+ me/setting/backups={\"days\":90,\"on\":false}\n"
     "- me/setting/backups -\n"},
    {"the last backup",
     [](keeper::Keeper& k, KeeperRowsInput&) { k.backup = keeper::Backup{5, {"sa", "sb"}}; },
     "+ me/setting/backup={\"at\":5,\"spaces\":[\"sa\",\"sb\"]}\n"
     "- me/setting/backup -\n"},
    {"a whole-settings row waiting: no setting row at all",
     [](keeper::Keeper& k, KeeperRowsInput& in) {
         // While this flag is set, both setting values and setting deletions are held back. The
         // mode set below would otherwise give a row, and the eight deletions of the empty record
         // disappear.
         in.settings_waiting = true;
         k.mode = "day";
     },
     "- me/setting/ai_work -\n"
     "- me/setting/backup -\n"
     "- me/setting/backups -\n"
     "- me/setting/chat_sound -\n"
     "- me/setting/mailboxes -\n"
     "- me/setting/mode -\n"
     "- me/setting/presence -\n"
     "- me/setting/public_profile -\n"},
    {"what stays here never travels",
     [](keeper::Keeper& k, KeeperRowsInput&) {
         // An empty difference is the proof here: a change to any of these three fields must not
         // alter a row.
         k.storage_pct = 40;
         k.card_at = 99;
         k.removed = 7;
     },
     ""},
};

TEST(KeeperRows, EachFieldGivesItsRowsAsText) {
    const auto base = keeper_rows(keeper::Keeper{}, {});
    for (const auto& c : k_cases) {
        // Record and input are made anew for each case, so nothing set by one case can reach the
        // next.
        keeper::Keeper k;
        KeeperRowsInput in;
        c.set(k, in);
        EXPECT_EQ(changed(base, keeper_rows(k, in)), c.changed) << c.name;
    }
}

TEST(KeeperRows, StyleFilesTravelUpToTheLimitAndOnlyTheTwoNamed) {
    keeper::Keeper k;
    KeeperRowsInput in;
    // The two characters "b{" plus the limit less two make exactly the limit, the largest size
    // that still travels.
    const std::string largest = "b{" + std::string(k_style_file_bytes - 2, 'a');
    in.style_files["os-prefs.css"] = largest;
    // One byte over the limit: the file is left out whole, not cut.
    in.style_files["frame-prefs.css"] = std::string(k_style_file_bytes + 1, 'c');
    // Small enough, but its name is not one of the two that travel.
    in.style_files["other.css"] = "x{}";
    const auto rows = keeper_rows(k, in);
    const std::map<std::string, std::string, std::less<>> want = {{"me/prefs/os-prefs.css", largest}};
    // Comparing the whole map shows that neither the oversized file nor the extra name left a row
    // behind.
    EXPECT_EQ(rows.families.at("me/prefs/"), want);

    // With a size that fits, the same name travels, so its absence before was due to its length.
    in.style_files["frame-prefs.css"] = "f{}";
    EXPECT_EQ(keeper_rows(k, in).families.at("me/prefs/").at("me/prefs/frame-prefs.css"), "f{}");
}

// Name and avatar both belong to the display, yet a new avatar must leave the display row alone.
// The expected text has no me/display line, which shows that a change of picture does not send the
// name again.
TEST(KeeperRows, AChangedFieldChangesOnlyItsOwnRow) {
    keeper::Keeper a;
    a.mode = "day";
    a.display.name = "Ada";
    a.display.avatar = "QUJD";
    keeper::Keeper b = a;
    b.mode = "night";
    b.display.avatar = "REVG";
    EXPECT_EQ(changed(keeper_rows(a, {}), keeper_rows(b, {})),
              "+ me/avatar=REVG\n"
              "+ me/setting/mode=\"night\"\n"
              "- me/avatar=QUJD\n"
              "- me/setting/mode=\"day\"\n");
}

}  // namespace
}  // namespace tarnwick::me::keeper_rows_test
