// Joining spaces from their links on a daemon with a live home: the vault's
// joined list and record keys, the copy's folder and record, refusals that
// leave nothing behind, joins racing, the act rows a join takes back, and
// the owner's list of joined copies.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/invites/invites.hpp"
#include "daemon/invites/join_forms.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/own_rows.hpp"
#include "model/space_folders.hpp"
#include "opening_fixture.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::joining_test {
namespace {

namespace fs = std::filesystem;

// The fixture's clock: 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t k_now_s = 1'700'000'000;
// The date of k_now_s as it begins a copy's folder name. The two have to be changed together.
constexpr std::string_view k_today = "20231114_";

// The forms a link's capability can take: a single key, a record key paired with a door key, a
// pair holding the door key twice, and a pair with an invitation code behind it.
enum class Keys { one, two, equal, with_code };

// Someone else's space and a link to it in one of the link's forms.
struct Foreign {
    // Both keys and the address are drawn when the object is made. A copy of it keeps them, which
    // is how a test links to the same space again with one key changed.
    std::string address = hail::SigningKey::generate().address();
    hail::CapabilityKey door = hail::CapabilityKey::generate();
    hail::CapabilityKey record = hail::CapabilityKey::generate();

    std::string link(Keys keys) const {
        const std::string head = "#" + address + ":";
        switch (keys) {
            case Keys::one: return head + door.to_fragment();
            // The record key comes first in a pair and the door key second.
            case Keys::two: return head + hail::CapabilityKey::pair_fragment(record, door);
            case Keys::equal: return head + hail::CapabilityKey::pair_fragment(door, door);
            case Keys::with_code: return head + hail::CapabilityKey::pair_fragment(record, door) + "+" + std::string(24, 'a');
        }
        // The switch returns for each of the four forms, so this is reached only by a value
        // outside the enum.
        return head;
    }
};

// A live home on the fixture's clock, with helpers that read back what a join leaves behind: the
// key in the joined list, and the sealed rows for acts such as leaving and pausing.
class Joining : public testing::HomeTest {
protected:
    std::string home;

    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
        // Asking what was told also empties it. Doing so here drops what making the home
        // announced, so that a later "joined" belongs to the join under test.
        told();
    }

    Result<std::string> join(const std::string& link, std::optional<std::string_view> name = std::nullopt,
                             std::optional<std::string_view> door = std::nullopt, bool paused = false,
                             std::optional<std::string_view> chat = std::nullopt, std::vector<std::string> with = {}) {
        // Runs the join on the runtime and hands back its result, so a test can look at the vault
        // and the folders as soon as this returns.
        return on_runtime([&] { return join_as(*d, link, name, door, paused, chat, with); });
    }
    std::optional<std::string> joined_key(const std::string& address) {
        const auto map = joined_map(*d).value();
        const auto found = map.find(address);
        // The key as stored, in hex, or none when the space is not in the list. A list that does
        // not read is not the same as a missing entry and does not come back as none.
        return found == map.end() ? std::nullopt : std::optional(found->second);
    }
    std::string act_row(std::string_view prefix, const std::string& address) {
        // Act rows are keyed by a sealed form of the address, made with the home's own key, so a
        // test has to compute the row's name and cannot spell it out as prefix plus address.
        return me::sealed_row(prefix, me_key(*d, home).value(), address);
    }
    bool stands(const std::string& key) { return row_stands(*d, home, key); }
};

TEST_F(Joining, ALinkBecomesAViewersCopyWithItsKeysKept) {
    // One row per way of joining. The fields up to with are what goes into join, and the rest is
    // what must be found on disk and in the vault afterwards.
    struct Case {
        const char* what;
        Keys keys;
        std::optional<std::string> name;
        std::optional<std::string> door;
        bool paused;
        std::optional<std::string> chat;
        std::vector<std::string> with;
        std::string under;
        std::optional<std::string> folder_name;  // none: the address's first 8 characters
        std::optional<std::string> folder;       // the folder's own name after the date, made safe
        bool record_cap;
    };
    // The cases share one home and run in order. Four of them are named Plans on the same day, so
    // their folders are plans, plans_2, plans_3 and plans_4, and moving or removing one changes
    // the names expected after it.
    const std::vector<Case> cases = {
        {"one key", Keys::one, "Plans", std::nullopt, false, std::nullopt, {}, "spaces", "Plans", "plans", false},
        {"two keys", Keys::two, "Plans", "door.example:4433", false, std::nullopt, {}, "spaces", "Plans", "plans_2", true},
        {"two equal keys count as one", Keys::equal, "Plans", std::nullopt, false, std::nullopt, {}, "spaces", "Plans",
         "plans_3", false},
        {"a code behind the link is not part of it", Keys::with_code, "Plans", std::nullopt, false, std::nullopt, {},
         "spaces", "Plans", "plans_4", true},
        {"the name is trimmed", Keys::one, "  Garden \t", std::nullopt, false, std::nullopt, {}, "spaces", "Garden",
         "garden", false},
        {"a name of white space", Keys::one, " \t ", std::nullopt, false, std::nullopt, {}, "spaces", std::nullopt, std::nullopt, false},
        {"no name", Keys::one, std::nullopt, std::nullopt, true, std::nullopt, {}, "spaces", std::nullopt, std::nullopt, false},
        {"a chat", Keys::two, "Ann", std::nullopt, false, "c0ffee", {"did:dht:ann"}, "chats", "Ann", "ann", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new address for each case, so no case meets the copy of an earlier one.
        const Foreign theirs;
        const auto joined = join(theirs.link(c.keys), c.name, c.door, c.paused, c.chat, c.with);
        ASSERT_TRUE(joined) << joined.error().message;
        EXPECT_EQ(*joined, theirs.address);
        // Whatever the form of the link, the joined list holds the door key and not the record
        // key. For a pair that is its second half.
        EXPECT_EQ(joined_key(theirs.address), hex_encode(theirs.door.bytes().view()));
        const auto record_cap = record_cap_for(*d, theirs.address);
        // Only a pair of two different keys yields a record key. A single key, or the same key
        // twice, gives the door and nothing more.
        if (c.record_cap) {
            ASSERT_TRUE(record_cap);
            EXPECT_TRUE(*record_cap == theirs.record);
        } else {
            EXPECT_FALSE(record_cap) << "no record key of its own, no record_cap";
        }
        // Both sides are booleans, so this says that the vault entry exists exactly when a record
        // key is expected, and the entry is checked apart from what record_cap_for makes of it.
        EXPECT_FALSE(d->vault().get("record_cap/" + theirs.address).has_value() != c.record_cap);

        const auto copy = replica_dir(*d, theirs.address);
        ASSERT_TRUE(copy) << copy.error().message;
        // With no usable name, the first eight characters of the address serve both as the
        // record's name and, behind the date, as the folder's.
        const std::string name = c.folder_name.value_or(theirs.address.substr(0, 8));
        // Joined with a chat, the copy goes under chats, otherwise under spaces.
        EXPECT_EQ(copy->folder.parent_path(), d->dir() / c.under);
        EXPECT_EQ(copy->folder.filename().string(), std::string(k_today) + c.folder.value_or(name));
        EXPECT_EQ(copy->record.name, name);
        EXPECT_EQ(copy->record.index, 0u);
        EXPECT_EQ(copy->record.chat, c.chat);
        EXPECT_EQ(copy->record.with, c.with);
        // The replica is compared whole, so a field not set here must have its default value. A
        // joined copy starts as a viewer of the members tier, with the time of joining in seconds.
        space::Replica want;
        want.address = theirs.address;
        want.joined = k_now_s;
        want.door = c.door;
        want.tier = space::Tier::members;
        want.role = roles::Role::viewer;
        want.paused = c.paused;
        EXPECT_EQ(copy->record.replica, want);
        // One notice for each join. Reading it also clears it for the next case.
        EXPECT_EQ(told(), std::vector<std::string>{"joined"});
    }
}

TEST_F(Joining, ACopyKeptAlreadyStaysAndTakesTheNewKey) {
    const Foreign theirs;
    // Joined paused and under the name First, so there is something in the record that a second
    // join could wrongly change.
    ASSERT_TRUE(join(theirs.link(Keys::one), "First", std::nullopt, true));
    const auto first = replica_dir(*d, theirs.address).value();
    told();

    // The same address and record key with a new door key, as when a space hands out a new link.
    Foreign again = theirs;
    again.door = hail::CapabilityKey::generate();
    // This join brings a new door key, a different name and no pause. Only the key may take
    // effect.
    const auto joined = join(again.link(Keys::two), "Second");
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined, theirs.address);
    const auto now = replica_dir(*d, theirs.address).value();
    EXPECT_EQ(now.folder, first.folder);
    EXPECT_EQ(now.record, first.record) << "the record is left as it was, paused and named as before";
    EXPECT_EQ(joined_key(theirs.address), hex_encode(again.door.bytes().view()));
    // Still one copy: a second join finds the first by its address and does not make another
    // folder.
    EXPECT_EQ(space::replicas(d->dir(), d->env()).size(), 1u);
    EXPECT_EQ(told(), std::vector<std::string>{"joined"});
}

TEST_F(Joining, RefusalsWriteNothing) {
    const std::string notes = own("Notes", 5);
    const Foreign theirs;
    // With one space joined already, the checks below compare against a list and a folder that
    // exist. A refusal that emptied the list would go unseen if it had been empty before.
    ASSERT_TRUE(join(theirs.link(Keys::one), "Kept"));  // something already in the list
    const auto list_before = joined_map(*d).value();
    told();

    struct Case {
        const char* what;
        std::string link;
        std::string error;  // the refusal begins so
    };
    // Address and capability are both good here, so the refusal can only come from this device
    // keeping the space itself.
    const std::string own_link = link_fragment(*d, notes).value();
    const std::vector<Case> cases = {
        {"one's own space", own_link, "this device keeps that space; there is nothing to join"},
        {"no capability", "#" + Foreign{}.address, "a link is <address>:<capability>"},
        {"not an address", "#notanaddress:" + theirs.door.to_fragment(), "that is not a space address"},
        {"a bad capability", "#" + Foreign{}.address + ":short", "bad capability in the link: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused = join(c.link, "Anything");
        ASSERT_FALSE(refused);
        // Compared by its beginning, because the message about a bad capability goes on with the
        // parser's own reason behind the colon.
        EXPECT_TRUE(refused.error().message.starts_with(c.error)) << refused.error().message;
        EXPECT_EQ(joined_map(*d).value(), list_before);
        EXPECT_FALSE(d->vault().get("record_cap/" + notes).has_value());
        // The one replica is Kept, joined above. A second would mean that a refused link had
        // already made a folder.
        EXPECT_EQ(space::replicas(d->dir(), d->env()).size(), 1u);
        EXPECT_TRUE(told().empty());
    }
}

TEST_F(Joining, AJoinedListThatDoesNotReadIsNotWrittenOver) {
    // Three ways for the list to be unreadable: JSON of the wrong shape, an object whose value is
    // not text, and no JSON at all. Each has to stop the join.
    for (const std::string stored : {R"(["a list"])", R"({"abc": 5})", "{not json"}) {
        SCOPED_TRACE(stored);
        // Written as raw bytes, since the last of the three could not be stored as a JSON value.
        ASSERT_TRUE(d->vault().put("joined", as_bytes(stored)));
        EXPECT_FALSE(join(Foreign{}.link(Keys::one), "Plans"));
        // Compared byte for byte. Starting afresh from an empty list would drop the keys of the
        // spaces joined before.
        EXPECT_EQ(std::string(as_text(d->vault().get("joined")->view())), stored);
        EXPECT_TRUE(space::replicas(d->dir(), d->env()).empty()) << "no copy without its key kept";
    }
}

TEST_F(Joining, JoinsAtOnceKeepEveryKey) {
    // Twelve joins at once, all under one name on one day, so they contend for the joined list and
    // for the folder name too.
    std::vector<Foreign> spaces(12);
    std::vector<std::thread> threads;
    std::atomic<int> failed = 0;
    // The link is made in the capture, on this thread, so each joining thread owns its own string.
    for (const Foreign& one : spaces)
        threads.emplace_back([&, link = one.link(Keys::two)] {
            // Calls join_as straight from its own thread rather than through the fixture's join.
            // An EXPECT here would not say more than the count does, which is read after the
            // threads are joined.
            if (!join_as(*d, link, "Same", std::nullopt, false, std::nullopt, {})) ++failed;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    const auto list = joined_map(*d).value();
    // Adding a key means reading the list and writing it back. If two joins did so at once without
    // taking turns, one key would be lost and the list would come out short of twelve.
    EXPECT_EQ(list.size(), spaces.size());
    std::set<fs::path> folders;
    for (const Foreign& one : spaces) {
        EXPECT_EQ(list.count(one.address), 1u) << one.address;
        EXPECT_TRUE(record_cap_for(*d, one.address));
        // A set keeps equal paths once, so two copies sharing a folder would make it smaller than
        // the number of spaces.
        folders.insert(replica_dir(*d, one.address).value().folder);
    }
    EXPECT_EQ(folders.size(), spaces.size()) << "each copy in a folder of its own";
}

TEST_F(Joining, JoiningAgainTakesBackTheActsThatStand) {
    struct Case {
        const char* what;
        bool left;
        bool paused;
    };
    for (const Case& c : {Case{"no acts", false, false}, Case{"left", true, false}, Case{"paused", false, true},
                          Case{"both", true, true}}) {
        SCOPED_TRACE(c.what);
        // The space is never joined in this test. joined_again needs just the address, since it
        // works on the act rows and not on the copy.
        const std::string address = Foreign{}.address;
        const auto key = me_key(*d, home).value();
        for (const auto& [prefix, stand] : {std::pair{"me/left/", c.left}, std::pair{"me/paused/", c.paused}}) {
            if (!stand) continue;
            const auto act = me::sealed_act(key, prefix, address, k_now_s).value();
            // Puts the act into the home as a row under its sealed key, the state left by an
            // earlier leaving or pausing.
            ASSERT_TRUE(write_row_as(*d, home, act.key, act.value, std::nullopt));
        }
        // Counted after the acts are written, so the difference further down is what joined_again
        // wrote: none, one or two rows.
        const auto before = rows_of("Home").size();
        on_runtime([&] {
            joined_again(*d, address);
            return 0;
        });
        const auto ops = rows_of("Home");
        EXPECT_EQ(ops.size() - before, std::size_t(c.left) + std::size_t(c.paused)) << "a deletion per standing act";
        for (const char* prefix : {"me/left/", "me/paused/"}) {
            const std::string row = act_row(prefix, address);
            EXPECT_FALSE(stands(row)) << prefix;
            // Three outcomes are told apart: no entry gives an empty optional, an entry with text
            // gives true, and an entry without text, which notes a deletion, gives false.
            const auto noted = d->own_rows().me_applied.with([&](RowTexts& applied) {
                const auto found = applied.find(row);
                return found == applied.end() ? std::optional<bool>() : std::optional<bool>(found->second.has_value());
            });
            const bool stood = std::string_view(prefix) == "me/left/" ? c.left : c.paused;
            if (stood) {
                // The deletion has to be noted, not merely written, so that this device can
                // recognise the row as its own doing.
                EXPECT_EQ(noted, std::optional<bool>(false)) << "the deletion is noted as this device's own";
            } else {
                EXPECT_FALSE(noted.has_value()) << "nothing written, nothing noted";
            }
        }
        if (c.left && c.paused) {
            // The left act goes first.
            const auto& left_gone = ops[ops.size() - 2];
            // Nothing else is written to the home between the count and here, so with both acts
            // standing the last two rows are the two deletions.
            const auto& paused_gone = ops[ops.size() - 1];
            EXPECT_EQ(left_gone.key, act_row("me/left/", address));
            EXPECT_EQ(paused_gone.key, act_row("me/paused/", address));
        }
    }
}

TEST_F(Joining, AnActThatCannotBeWrittenIsSaidAndNotNoted) {
    // An address of which no copy and no space is kept here, so the write has nowhere to go and
    // fails.
    const std::string nowhere = Foreign{}.address;
    const std::string key = "me/left/whatever";
    ::testing::internal::CaptureStderr();
    on_runtime([&] {
        say_act(*d, nowhere, "the space", key, std::optional<std::string_view>("v"));
        return 0;
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The line on stderr carries the words passed in as "the space", so the reader learns which
    // act failed.
    EXPECT_NE(said.find("me: the space: "), std::string::npos) << said;
    // A note for a row that was never written would claim the act as done, so it may be made only
    // after the write succeeds.
    EXPECT_FALSE(d->own_rows().me_applied.with([&](RowTexts& applied) { return applied.contains(key); }));
}

// ---- the owner's list ----

class JoinedList : public Joining {
protected:
    json listed() {
        auto out = on_runtime([&] { return joined_info(*d); });
        EXPECT_TRUE(out) << out.error().message;
        // After a failure the test goes on with an empty array, so the checks that follow fail
        // plainly instead of reading an absent value.
        return out ? *out : json::array();
    }
    // The pointer leads into the list passed in, so that list has to be kept in a variable for as
    // long as the entry is used.
    static const json* entry_of(const json& list, const std::string& address) {
        for (const auto& one : list)
            if (one.at("address") == address) return &one;
        return nullptr;
    }
};

TEST_F(JoinedList, ListsEachJoinedCopyAndOnlyThose) {
    // Five spaces, of which three should be listed. The other two each lack one half: bad_key has
    // a copy but no readable key, and not_joined has a copy but no entry in the joined list.
    const Foreign plain, paused, two, bad_key, not_joined;
    ASSERT_TRUE(join(plain.link(Keys::one), "Plain"));
    ASSERT_TRUE(join(paused.link(Keys::one), "Paused", std::nullopt, true));
    ASSERT_TRUE(join(two.link(Keys::two), "Two"));
    ASSERT_TRUE(join(bad_key.link(Keys::one), "Bad"));
    auto list = joined_map(*d).value();
    // Four hex digits are two bytes. The value is still text, so the list as a whole reads and
    // just this entry is unusable.
    list[bad_key.address] = "abcd";  // not 32 bytes of hex
    ASSERT_TRUE(d->vault().put_json("joined", json(list)));
    copy("Stray", not_joined.address);  // a copy whose space is not in the list

    const json out = listed();
    EXPECT_EQ(out.size(), 3u) << out.dump();
    EXPECT_EQ(entry_of(out, bad_key.address), nullptr) << "a key that does not read is no joined space";
    EXPECT_EQ(entry_of(out, not_joined.address), nullptr);
    // Listing changes nothing: the entry that cannot be used is skipped, not removed.
    EXPECT_EQ(joined_map(*d).value().at(bad_key.address), "abcd") << "yet it stays in the list";

    struct Case {
        const Foreign* space;
        std::string name;
        bool online;
        std::string link;
    };
    // A space joined with one key is listed with a pair holding that key twice, so the expected
    // link has the equal form even where the join used a single key.
    for (const Case& c : {Case{&plain, "Plain", true, plain.link(Keys::equal)},
                          Case{&paused, "Paused", false, paused.link(Keys::equal)},
                          Case{&two, "Two", true, two.link(Keys::two)}}) {
        SCOPED_TRACE(c.name);
        const json* one = entry_of(out, c.space->address);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->at("name"), c.name);
        // A paused copy counts as not online, while the other two do.
        EXPECT_EQ(one->at("online"), c.online);
        EXPECT_EQ(one->at("link"), c.link);
        EXPECT_EQ(one->at("role"), "viewer");
        EXPECT_EQ(one->at("open"), false);
        EXPECT_EQ(one->at("home"), false);
        EXPECT_EQ(one->at("dir"), replica_dir(*d, c.space->address).value().folder.string());
        EXPECT_TRUE(one->at("status").is_object());
        std::vector<std::string> keys;
        for (const auto& [key, value] : one->items()) keys.push_back(key);
        // The keys are compared in full and in the sorted order in which the JSON object yields
        // them, so adding, dropping or renaming a field of an entry has to be done here as well.
        EXPECT_EQ(keys, (std::vector<std::string>{"address", "color", "description", "dir", "elsewhere", "entries",
                                                  "here", "home", "image", "link", "members", "name", "online", "open",
                                                  "role", "sessions", "status"}));
    }
}

TEST_F(JoinedList, ACopyWhoseStoreDoesNotOpenIsListedWithoutRows) {
    // Both cases set up the same copy and differ only in whether its log can be opened, so
    // whatever differs in the listing comes from the store.
    struct Case {
        const char* what;
        bool broken;
    };
    for (const Case& c : {Case{"a store that opens", false}, Case{"a store that does not open", true}}) {
        SCOPED_TRACE(c.what);
        // Made by hand rather than joined, so that no first exchange runs
        // beside the test and opens the store.
        const Foreign theirs;
        const std::string name = c.broken ? "Broken" : "Whole";
        // The session put here lives in the copy's record, apart from the rows in its store, and
        // is expected under here in both cases.
        copy(name, theirs.address, [](space::Space& r) {
            space::Session session;
            session.id = "notes";
            session.frame = "notes";
            r.sessions.push_back(session);
        });
        // The other half of a join made by hand: without its door key in the joined list the copy
        // would not be listed at all.
        auto list = joined_map(*d).value();
        list[theirs.address] = hex_encode(theirs.door.bytes().view());
        ASSERT_TRUE(d->vault().put_json("joined", json(list)));
        const auto kept = replica_dir(*d, theirs.address).value();
        // A session of the same user on another device, written as a row in the copy's store. It
        // can appear under elsewhere only if the store opens.
        ASSERT_TRUE(write_row(*d, theirs.address, "session/" + d->user_did() + "#otherdevice/other",
                              R"({"frame":"notes"})"));
        { std::ofstream(kept.folder / "todo.txt") << "milk"; }
        if (c.broken) {
            // The daemon holds no store of a copy not served, so the log
            // made a folder is what the next reader finds.
            fs::remove_all(kept.folder / "_meta" / "space.jsonl");
            // A directory cannot be opened as a log file, so the store fails to open while the
            // rest of the folder stays as it was.
            fs::create_directories(kept.folder / "_meta" / "space.jsonl");
        }

        const json out = listed();
        const json* one = entry_of(out, theirs.address);
        ASSERT_NE(one, nullptr) << "listed either way";
        // What is read from the store's rows comes out empty, rather than the whole entry being
        // dropped or the listing failing.
        EXPECT_EQ(one->at("sessions").size(), c.broken ? 0u : 1u);
        EXPECT_EQ(one->at("elsewhere").size(), c.broken ? 0u : 1u);
        if (c.broken) {
            EXPECT_TRUE(one->at("members").empty());
        }
        EXPECT_EQ(one->at("here").size(), 1u) << "the record's sessions, as the pages show them";
        EXPECT_EQ(one->at("link"), theirs.link(Keys::equal));
        EXPECT_TRUE(one->at("status").is_object());
        ASSERT_TRUE(one->at("entries").is_array()) << one->at("entries").dump();
        bool todo = false;
        for (const auto& entry : one->at("entries")) todo = todo || (entry.is_object() && entry.at("name") == "todo.txt");
        EXPECT_TRUE(todo) << one->at("entries").dump();
    }
}

// ---- pure forms ----

TEST(JoinForms, TheJoinedListTakesOneEntryAndRefusesWhatItCannotRead) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::optional<std::string> after;  // none: refused
    };
    // Each case adds the key "k" under "b" to a stored list. Where after is none, the stored text
    // must be refused and not replaced by a fresh list.
    const std::vector<Case> cases = {
        {"no list", std::nullopt, R"({"b":"k"})"},
        {"kept beside others, in order", R"({"a":"1","c":"3"})", R"({"a":"1","b":"k","c":"3"})"},
        {"replaces the earlier key", R"({"b":"old"})", R"({"b":"k"})"},
        {"not an object", R"(["b"])", std::nullopt},
        {"a value that is not text", R"({"a":1})", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = with_joined(c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt, "b", "k");
        if (!c.after) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out) << out.error().message;
        // Compared as text, which also fixes the order: b lands between a and c, since the object
        // keeps its keys sorted.
        EXPECT_EQ(out->dump(), *c.after);
    }
    EXPECT_EQ(copy_name(" x ", "abcdefghij"), "x");
    // Ten characters are cut to the first eight. The next line has an address shorter than that,
    // which is taken whole.
    EXPECT_EQ(copy_name("", "abcdefghij"), "abcdefgh");
    EXPECT_EQ(copy_name(std::nullopt, "abc"), "abc");
}

}  // namespace
}  // namespace tarnwick::daemon::joining_test
