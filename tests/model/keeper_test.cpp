/*
 * Pins how a Keeper record and the types it holds are read from JSON, written back and queried.
 * The reading tests hand text or a parsed value to deserialize and look at either the value or the
 * refusal; the writing tests compare whole strings, so key order, spacing and omissions count as
 * behaviour. The later tests build records by hand with note_of and row, then try the queries and
 * the two operations that change a record, name_hardware_by_key and set_pointer. Each test makes
 * its own records, so none relies on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_folder.hpp"
#include "model/keeper.hpp"
#include "util/json.hpp"

namespace tarnwick::keeper::keeper_test {
namespace {

// The one caller asserts that the text is not empty before parsing it, so a fixture that yields
// nothing fails there and not as a puzzling parse error.
std::string fixture(const char* name) { return testing::slurp(std::string(TARNWICK_TEST_DATA) + "/model/" + name); }

// The last check compares the written text with the fixture without normalising either, so the
// fixture must be laid out exactly as to_text writes: same key order, same indentation, no extra
// newline at the end. A change to any of these in the writer needs the same change in the fixture.
TEST(Keeper, EveryFieldSetRoundTripsByteForByte) {
    const std::string text = fixture("person_full.json");
    ASSERT_FALSE(text.empty());
    auto k = Keeper::deserialize(text);
    ASSERT_TRUE(k) << k.error().message;
    // The second hex escape ends at the w, which is no hex digit, so the literal holds the two
    // UTF-8 bytes of ó and then a plain w.
    EXPECT_EQ(k->display.location, "Krak\xc3\xb3w");
    EXPECT_EQ(k->display.face.hue, 210);
    // The largest 64-bit value shows that times never pass through a double on the way:
    // 18446744073709551615 has no exact double and would come back rounded.
    EXPECT_EQ(k->notes.at("did:dht:bbbb").last_seen, UINT64_MAX);
    EXPECT_TRUE(k->notes.at("did:dht:bbbb").about.shared_only);
    ASSERT_EQ(k->hardware.size(), 2u);
    EXPECT_EQ(k->hardware[1].color, std::uint8_t{0});
    EXPECT_EQ(k->hardware[1].files, Files::user_only);
    EXPECT_EQ(k->presence, false);
    EXPECT_EQ(k->ai_work, (AiWork{true, "spaceaddr"}));
    EXPECT_EQ(k->storage_pct, UINT32_MAX);
    EXPECT_EQ(k->backups, (backup::Settings{false, 90, 10}));
    // The member ends in an underscore because public is a C++ keyword; the JSON key is plain
    // public, as the Pointer tests show.
    EXPECT_FALSE(k->pointers.at("blog").public_);
    EXPECT_EQ(k->to_text(), text);
}

// White space around the value is accepted, and an empty object gives the same record as a
// default-constructed Keeper. Five keys are written even when they hold nothing: display, devices,
// remote, notes and card_at.
TEST(Keeper, EmptyRecordTakesEveryDefaultAndWritesOnlyTheAlwaysKeys) {
    auto k = Keeper::deserialize("  {}\n");
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(*k, Keeper{});
    EXPECT_TRUE(k->display.face.is_unset());
    EXPECT_FALSE(k->mailboxes || k->ai_work || k->backups || k->removed || k->storage_pct);
    // The literal also fixes the layout: two spaces of indentation, empty containers on one line
    // and no newline after the closing brace.
    EXPECT_EQ(k->to_text(), "{\n  \"display\": {},\n  \"devices\": [],\n  \"remote\": [],\n  \"notes\": {},\n"
                            "  \"card_at\": 0\n}");
}

// Set but empty differs from not set. An empty mailboxes or tools list that was assigned is
// written as [], while the untouched hardware, defaults and pointers are left out altogether.
TEST(Keeper, OmissionsFollowWhatIsSet) {
    Keeper k;
    k.mailboxes = std::vector<std::string>{};
    k.ai_work = AiWork{false, std::nullopt};
    k.backups = backup::Settings{};
    k.tools = std::vector<std::string>{};
    // Parsing the output again keeps this test about which keys are present; their order and
    // spacing are checked elsewhere.
    const json written = json::parse(k.to_text());
    EXPECT_EQ(written.at("mailboxes"), json::array());
    EXPECT_EQ(written.at("tools"), json::array());
    EXPECT_EQ(written.at("ai_work"), json::parse(R"({"on":false})"));
    // Settings are written in full even when they hold nothing but defaults, whereas ai_work above
    // drops its unset space and still writes on as false.
    EXPECT_EQ(written.at("backups"), json::parse(R"({"on":true,"days":30,"cap_pct":6})"));
    for (const char* gone : {"hardware", "defaults", "pointers", "backup", "removed", "mode", "presence"})
        EXPECT_FALSE(written.contains(gone)) << gone;
}

// Null stands for not set in the fields listed first, and unknown keys are skipped however deeply
// they nest. A key repeated inside a map replaces the whole earlier entry: the first did:dht:x has
// first_seen 1, the second 3, and one entry with 3 remains. A repeated field of the record itself
// is refused instead, as the next test shows.
TEST(Keeper, ReadsNullsUnknownKeysAndRepeatedMapKeys) {
    auto k = Keeper::deserialize(R"({
        "tools": null, "ai_work": null, "backup": null, "backups": null, "mode": null, "mailboxes": null,
        "storage_pct": null, "removed": null, "presence": null,
        "extra": {"anything": [1, 2, {"deep": true}]}, "also": null,
        "notes": {"did:dht:x": {"about": {}, "first_seen": 1, "last_seen": 2},
                  "did:dht:x": {"about": {"kind": "phone"}, "first_seen": 3, "last_seen": 4}},
        "defaults": {"chat": "a", "chat": "b"},
        "pointers": {"blog": {"space": "s", "url": "u1"}, "blog": {"space": "s", "url": "u2"}}
    })");
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_FALSE(k->tools || k->ai_work || k->backup || k->backups || k->mode || k->mailboxes);
    EXPECT_FALSE(k->storage_pct || k->removed || k->presence);
    ASSERT_EQ(k->notes.size(), 1u);
    EXPECT_EQ(k->notes.at("did:dht:x").first_seen, 3u);
    EXPECT_EQ(k->notes.at("did:dht:x").about.kind, "phone");
    EXPECT_EQ(k->defaults.at("chat"), "b");
    EXPECT_EQ(k->pointers.at("blog").url, "u2");
    // Unknown keys are not carried along, so reading a record and writing it back drops them.
    EXPECT_EQ(k->to_text().find("extra"), std::string::npos);
}

// A single bad value anywhere refuses the whole record. The cases cover repeated fields, null or
// the wrong type where a value is needed, missing required fields, broken JSON and top-level
// values that are no record. Of the numbers, 4294967296 is one more than 32 bits hold and
// 18446744073709551616 one more than 64 bits hold; 1e3 is refused for its floating-point form,
// although it equals a whole number.
TEST(Keeper, RefusesWhatDoesNotRead) {
    const char* cases[] = {
        R"({"mode": "day", "mode": "night"})",
        R"({"devices": null})",
        R"({"devices": ["a", 1]})",
        R"({"display": null})",
        R"({"display": {"name": "a", "name": "b"}})",
        R"({"notes": {"did:dht:x": {"about": {}, "last_seen": 2}}})",
        R"({"notes": {"did:dht:x": {"first_seen": 1, "last_seen": 2}}})",
        R"({"notes": {"did:dht:x": {"about": {"daemon": 1}, "first_seen": 1, "last_seen": 2}}})",
        R"({"notes": {"did:dht:x": {"about": {}, "first_seen": 1, "first_seen": 1, "last_seen": 2}}})",
        R"({"notes": []})",
        R"({"storage_pct": 4294967296})",
        R"({"storage_pct": -1})",
        R"({"card_at": -1})",
        R"({"card_at": 1.5})",
        R"({"card_at": 1e3})",
        R"({"card_at": 18446744073709551616})",
        R"({"removed": "1"})",
        R"({"presence": 1})",
        R"({"hardware": [{"id": "a", "name": "b"}, {"id": "c"}]})",
        R"({"ai_work": {"space": "s"}})",
        R"({"ai_work": true})",
        R"({"backup": {"spaces": []}})",
        R"({"backups": {"days": -1}})",
        R"({"backups": {"on": null}})",
        R"({"pointers": {"blog": {"space": "s"}}})",
        R"({"defaults": {"chat": 1}})",
        R"({"tools": "notes"})",
        R"({} {})",
        R"({"card_at": 1,})",
        R"(null)",
        R"("text")",
        R"(7)",
        "",
    };
    for (const char* text : cases) EXPECT_FALSE(Keeper::deserialize(text)) << text;
}

// In the array form a field is known by its position alone, so moving a field would change what
// such text means. The array may stop early: six elements reach public_profile, and card_at, which
// comes later, keeps its default of 0.
TEST(Keeper, ReadsTheArrayFormByPosition) {
    auto k = Keeper::deserialize(R"([{"name": "Ann"}, ["did:dht:a"], [], {}, [], true])");
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(k->display.name, "Ann");
    EXPECT_EQ(k->devices, std::vector<std::string>{"did:dht:a"});
    EXPECT_EQ(k->public_profile, true);
    EXPECT_EQ(k->card_at, 0u);
    // The closing bracket is left off so that the same nineteen elements can be tried as they are
    // and with a twentieth, which is one more than the record has positions for.
    const std::string nineteen = "[{}, [], [], {}, [], null, null, null, null, null, null, null, {}, null, null, null, 0, null, {}";
    EXPECT_TRUE(Keeper::deserialize(nineteen + "]"));
    EXPECT_FALSE(Keeper::deserialize(nineteen + ", 1]"));
}

// A note reads from an object, from an array and from text, and the three must agree. In an array
// the first three positions, about, first_seen and last_seen, are required and three more are
// optional, so two elements are too few and seven too many.
TEST(Note, ReadsFromObjectsAndArraysAndWritesWhatIsSet) {
    const json minimal = json::parse(R"({"about": {"kind": "desktop"}, "first_seen": 5, "last_seen": 6})");
    auto from_object = Note::deserialize(minimal);
    ASSERT_TRUE(from_object) << from_object.error().message;
    EXPECT_FALSE(from_object->device);
    EXPECT_FALSE(from_object->auto_key || from_object->mine);
    const json written = from_object->serialize();
    // The three keys are about, first_seen and last_seen: an unset device and flags that are false
    // are not written.
    EXPECT_EQ(written.size(), 3u);
    // Inside about the rule differs: its texts are written even when empty, while the daemon flag
    // is absent because it is false.
    EXPECT_EQ(written.at("about"), json::parse(R"({"kind":"desktop","os":"","browser":"","timezone":"","language":""})"));

    auto from_array = Note::deserialize(json::parse(R"([{"kind": "desktop"}, 5, 6])"));
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(*from_array, *from_object);
    EXPECT_EQ(Note::deserialize(R"([{"kind": "desktop"}, 5, 6])"), *from_object);

    EXPECT_FALSE(Note::deserialize(json::parse(R"([{}, 5])")));
    EXPECT_FALSE(Note::deserialize(json::parse(R"([{}, 5, 6, null, false, false, 1])")));
    EXPECT_FALSE(Note::deserialize(json("text")));
    EXPECT_FALSE(Note::deserialize(json(7)));

    Note full = *from_object;
    full.device = "1a2b3c4d";
    full.auto_key = full.mine = true;
    // The written order is the order in which serialize adds the keys, which puts auto_key fifth.
    // Converted to a plain json value, the same keys sort and auto_key comes second.
    EXPECT_EQ(to_compact(full.serialize()),
              R"({"about":{"kind":"desktop","os":"","browser":"","timezone":"","language":""},"first_seen":5,)"
              R"("last_seen":6,"device":"1a2b3c4d","auto_key":true,"mine":true})");
    // As an in-memory value its keys sort, whatever order they were added in.
    EXPECT_EQ(json(full.serialize()).begin().key(), "about");
    EXPECT_EQ(std::next(json(full.serialize()).begin()).key(), "auto_key");
}

// One entry that does not read refuses the map, so a caller never gets part of it. Entries may mix
// the object and the array form, and the result is ordered by key, so a comes first although b was
// written first.
TEST(Note, AMapOfNotesTakesEveryEntryOrNone) {
    auto notes = read_notes(json::parse(R"({"b": {"about": {}, "first_seen": 1, "last_seen": 1},
                                            "a": [{}, 2, 2]})"));
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(notes->begin()->first, "a");
    // Entry a would read on its own; b lacks both times, and that is enough to refuse the two of
    // them.
    EXPECT_FALSE(read_notes(json::parse(R"({"a": [{}, 2, 2], "b": {"about": {}}})")));
    EXPECT_FALSE(read_notes(json::array()));
}

// Only at is required. An empty spaces list is left out when written and comes back empty when
// read, so the two forms round trip.
TEST(Backup, SpacesDefaultEmptyAndAtIsRequired) {
    auto b = Backup::deserialize(R"({"at": 12})");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_TRUE(b->spaces.empty());
    EXPECT_EQ(to_compact(b->serialize()), R"({"at":12})");
    EXPECT_EQ(to_compact(Backup{12, {"s"}}.serialize()), R"({"at":12,"spaces":["s"]})");
    EXPECT_EQ(Backup::deserialize(R"([12, ["s"]])"), (Backup{12, {"s"}}));
    EXPECT_FALSE(Backup::deserialize(R"({"spaces": ["s"]})"));
    EXPECT_FALSE(Backup::deserialize(R"([12, [], 3])"));
}

// The space and the url are required, the two texts default to empty and public defaults to true.
// Null does not count as absent here: public given as null is refused, unlike the optional fields
// of a Keeper.
TEST(Pointer, DefaultsRefusalsAndTheShownForm) {
    auto p = Pointer::deserialize(R"({"space": "s", "url": "u", "colour": "red"})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->public_);
    EXPECT_EQ(p->title, "");
    EXPECT_EQ(p->description, "");
    EXPECT_EQ(to_compact(p->serialize()), R"({"space":"s","url":"u","title":"","description":"","public":true})");
    // The shown form leaves out the space and the public flag, which serialize does write.
    EXPECT_EQ(to_compact(p->shown()), R"({"url":"u","title":"","description":""})");
    for (const char* bad : {R"({"space": "s"})", R"({"url": "u"})", R"({"space": "s", "url": "u", "public": null})",
                            R"({"space": "s", "url": "u", "url": "v"})", R"(["s"])"})
        EXPECT_FALSE(Pointer::deserialize(bad)) << bad;
    EXPECT_EQ(Pointer::deserialize(R"(["s", "u", "t", "d", false])"), (Pointer{"s", "u", "t", "d", false}));
}

// The two kinds of repetition part ways: a repeated name takes the later pointer, but a field
// repeated within one pointer refuses the whole map. An empty array is not taken for an empty map.
TEST(Pointer, AMapOfPointersFromARowTakesTheLaterEntry) {
    auto map = read_pointers(R"({"blog": {"space": "s", "url": "1"}, "blog": {"space": "s", "url": "2"}})");
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(map->at("blog").url, "2");
    EXPECT_FALSE(read_pointers(R"({"blog": {"space": "s", "url": "1", "url": "2"}})"));
    EXPECT_FALSE(read_pointers(R"({"blog": {"space": "s"}})"));
    EXPECT_FALSE(read_pointers("[]"));
}

// AiWork needs on and takes a null space as none. Settings need nothing, since on, days and
// cap_pct default to true, 30 and 6, and the values given here, 0 days and 99, are kept as they
// are and not brought into a range.
TEST(AiWorkAndSettings, ReadWithTheirOwnDefaults) {
    EXPECT_EQ(AiWork::deserialize(R"({"on": false, "space": null})"), (AiWork{false, std::nullopt}));
    EXPECT_EQ(to_compact(AiWork{true, "s"}.serialize()), R"({"on":true,"space":"s"})");
    EXPECT_FALSE(AiWork::deserialize(R"({"space": "s"})"));
    EXPECT_FALSE(AiWork::deserialize(R"({"on": "yes"})"));

    EXPECT_EQ(backup::Settings::deserialize("{}"), (backup::Settings{true, 30, 6}));
    EXPECT_EQ(backup::Settings::deserialize(R"({"days": 0, "cap_pct": 99})"), (backup::Settings{true, 0, 99}));
    EXPECT_EQ(to_compact(backup::Settings{false, 7, 1}.serialize()), R"({"on":false,"days":7,"cap_pct":1})");
    EXPECT_FALSE(backup::Settings::deserialize(R"({"days": 4294967296})"));
    EXPECT_FALSE(backup::Settings::deserialize(R"({"on": true, "on": false})"));
}

// ---- queries over the record ----

Note note_of(bool daemon, bool mine, std::optional<std::string> device = std::nullopt) {
    // The times and the rest of about stay at their defaults, because the queries tested below
    // turn on the daemon flag, the mine flag and the device id.
    Note n;
    n.about.daemon = daemon;
    n.mine = mine;
    n.device = std::move(device);
    return n;
}

// Both answers need the DID in devices and a note under the same DID. So bare, which has no note,
// and gone, which is not in devices, are neither mine nor shared. The browser entry is listed and
// not mine, yet it is not shared either, since its note is no daemon. OWN fails because DIDs
// compare with case.
TEST(Keeper, MineAndSharedNeedTheRosterAndTheNote) {
    Keeper k;
    k.devices = {"did:dht:own", "did:dht:shared", "did:dht:bare", "did:dht:browser"};
    k.notes["did:dht:own"] = note_of(true, true);
    k.notes["did:dht:shared"] = note_of(true, false);
    k.notes["did:dht:browser"] = note_of(false, false);
    k.notes["did:dht:gone"] = note_of(true, true);
    struct Case {
        const char* did;
        bool mine;
        bool shared;
    };
    const Case cases[] = {
        {"did:dht:own", true, false},     {"did:dht:shared", false, true}, {"did:dht:bare", false, false},
        {"did:dht:browser", false, false}, {"did:dht:gone", false, false}, {"did:dht:OWN", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(k.is_mine(c.did), c.mine) << c.did;
        EXPECT_EQ(k.is_shared(c.did), c.shared) << c.did;
    }
}

Device row(std::string id, std::string name, bool primary = false) {
    Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    // The primary row is the one that name_hardware_by_key gives the key it is passed; other rows
    // get theirs from the notes.
    d.primary = primary;
    return d;
}

// The key is looked up as a note under did:dht: plus the key. For keyA the note names device
// 1a2b3c4d, whose row is Laptop. The note of keyB names no device, so the key itself is taken as
// the row's id and gives Server. With neither note nor row, keyC has no name.
TEST(Keeper, DeviceNamedFollowsTheNoteElseTheKeyItself) {
    Keeper k;
    k.hardware = {row("1a2b3c4d", "Laptop"), row("keyB", "Server")};
    k.notes["did:dht:keyA"] = note_of(true, true, "1a2b3c4d");
    k.notes["did:dht:keyB"] = note_of(true, true);
    EXPECT_EQ(k.device_named("keyA"), "Laptop");
    EXPECT_EQ(k.device_named("keyB"), "Server");
    EXPECT_EQ(k.device_named("keyC"), std::nullopt);
}

TEST(Keeper, NameHardwareByKeyRenamesRowsAndNotes) {
    Keeper k;
    k.hardware = {row("aaaa0000", "This one", true), row("bbbb0000", "Other"), row("cccc0000", "Browser's")};
    k.notes["did:dht:keyB"] = note_of(true, true, "bbbb0000");
    k.notes["did:dht:keyC"] = note_of(false, true, "cccc0000");  // not a daemon: never renames
    // The primary row aaaa0000 becomes keyA, the key passed in. Row bbbb0000 becomes keyB because
    // the daemon note did:dht:keyB names it as its device, and that note's device changes along
    // with the row; otherwise the note would point at an id that no longer exists.
    EXPECT_TRUE(k.name_hardware_by_key("keyA"));
    EXPECT_EQ(k.hardware[0].id, "keyA");
    EXPECT_EQ(k.hardware[1].id, "keyB");
    EXPECT_EQ(k.hardware[2].id, "cccc0000");
    EXPECT_EQ(k.notes.at("did:dht:keyB").device, "keyB");
    EXPECT_EQ(k.notes.at("did:dht:keyC").device, "cccc0000");
    EXPECT_FALSE(k.name_hardware_by_key("keyA"));  // nothing left to do

    Keeper primary_only;
    primary_only.hardware = {row("keyA", "This one", true)};
    // The return value tells whether anything changed: here the row already has its key, and in
    // the next check there is no key to give it.
    EXPECT_FALSE(primary_only.name_hardware_by_key("keyA"));
    EXPECT_FALSE(primary_only.name_hardware_by_key(std::nullopt));

    Keeper taken;  // a row already has the new id: that rename is skipped
    taken.hardware = {row("aaaa0000", "Old", true), row("keyA", "Already")};
    // Renaming would leave two rows with the id keyA, which a lookup by id could not tell apart.
    EXPECT_FALSE(taken.name_hardware_by_key("keyA"));
    EXPECT_EQ(taken.hardware[0].id, "aaaa0000");
}

// The name is folded and checked first, then the caller's check judges the target, and only then
// is the pointer stored. A refusal at either step returns its message and leaves the record as it
// was.
TEST(Keeper, SetPointerChecksTheNameAndTheTargetBeforeStoring) {
    Keeper k;
    const Pointer blog{"s", "https://example.org", "Blog", "", true};
    const PointerCheck allow = [](const Pointer&) -> Result<void> { return {}; };
    // Folding trims the spaces, drops the dot and lower-cases, so the three spellings are one name
    // and each call replaces the same entry.
    for (const char* name : {" My.Blog ", "myblog", "MYBLOG"}) {
        auto folded = k.set_pointer(name, blog, allow);
        ASSERT_TRUE(folded) << folded.error().message;
        EXPECT_EQ(*folded, "myblog");
    }
    EXPECT_EQ(k.pointers.size(), 1u);

    // The copy is taken after blog was stored, so comparing with it shows both that nothing was
    // added and that the earlier pointer is untouched.
    const Keeper before = k;
    const PointerCheck refuse = [](const Pointer&) -> Result<void> {
        return fail(ErrorKind::invalid, "Publish it first.");
    };
    auto refused = k.set_pointer("news", blog, refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Publish it first.");
    EXPECT_EQ(k, before);

    // Set by the check itself, to prove that a name refused for its first character never gets as
    // far as the target.
    bool asked = false;
    const PointerCheck watch = [&](const Pointer&) -> Result<void> {
        asked = true;
        return {};
    };
    auto bad_name = k.set_pointer("1st", blog, watch);
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message, "a name starts with a letter");
    EXPECT_FALSE(asked);
    EXPECT_EQ(k, before);
}

}  // namespace
}  // namespace tarnwick::keeper::keeper_test
