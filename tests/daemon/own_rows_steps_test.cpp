// The keeper rows and the take-overs of the old lists as the writing pass
// leaves them in a live home: rows read back from the home's log, sealed
// values opened with the own-rows key, vault entries before and after.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>

#include "common/temp_folder.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "frames/fingerprint.hpp"
#include "opening_fixture.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::own_rows_steps_test {
namespace {

namespace fs = std::filesystem;

// Equality covers the clock as well as the value, so two Standing maps that compare equal prove
// that no row was rewritten, not even with the same text. An empty value is a deletion that
// stands; a key the map lacks has no row at all.
struct Stand {
    std::optional<std::string> value;
    std::uint64_t hlc = 0;
    bool operator==(const Stand&) const = default;
};
using Standing = std::map<std::string, Stand>;

class OwnRowsSteps : public testing::OpeningTest {
protected:
    std::string home;
    std::shared_ptr<door::LiveSpace> live;

    // The order matters: the base class prepares the daemon, the home must exist before its
    // address is taken, and only then can it be raised live. A fatal failure here keeps gtest from
    // running the test body.
    void SetUp() override {
        OpeningTest::SetUp();
        ASSERT_TRUE(ensure_home(*d));
        home = home_address(*d).value();
        live = raise(home);
    }

    // Runs the pass through the runtime and waits for its result, so a test can look at the log
    // and the vault as soon as this returns.
    Result<void> pass() {
        return on_runtime([&] { return sync_me_rows(*d); });
    }
    // Every standing "me/" row of the home, with its winner's clock.
    Standing standing(std::string_view prefix = "me/") {
        // Keys and values are copied into strings of the map's own, so the result can be compared
        // after the log has been let go and after later passes have written to it.
        Standing out;
        with_row_log(*d, home, [&](const store::Store& log) {
            for (const store::OpRef& op : log.latest(prefix))
                out[std::string(op.key)] = {op.value ? std::optional<std::string>(*op.value) : std::nullopt, op.hlc};
        });
        return out;
    }
    // The key serves as a prefix for the read, so longer keys may come back too; the find keeps
    // the exact one. An absent row and a deleted one both give nullopt, so tests that must tell
    // them apart use standing() and contains().
    std::optional<std::string> value_of(const std::string& key) {
        const auto rows = standing(key);
        const auto found = rows.find(key);
        return found == rows.end() ? std::nullopt : found->second.value;
    }
    // The sealed row's plaintext exactly as it was sealed.
    std::string opened(const std::string& row_key) {
        // Undoes the sealing step by step: row text, base64url, then the own-rows key. Each step
        // that fails returns a marker of its own, so a failed comparison shows how far the row
        // got. A deleted row reads as "<absent>" too.
        const auto value = value_of(row_key);
        if (!value) return "<absent>";
        const auto key = me_key(*d, home);
        if (!key) return "<no key>";
        const auto sealed = base64url_decode(*value);
        if (!sealed) return "<not base64url>";
        // The row key goes in as the bound text: a value opens only under the key it was sealed
        // for.
        const auto plain = key->open(*sealed, as_bytes(row_key));
        if (!plain) return "<does not open>";
        return std::string(as_text(*plain));
    }
    // Sealed families hide the id in a derived row key, so a test has to compute the key with the
    // home's own-rows key before it can look the row up.
    std::string row_key(std::string_view prefix, std::string_view id) {
        return me::sealed_row(prefix, me_key(*d, home).value(), id);
    }
    void keep(std::string_view entry, std::string_view text) {
        ASSERT_TRUE(d->vault().put(entry, as_bytes(text)));
    }
    bool kept(std::string_view entry) { return d->vault().get(entry).has_value(); }
    // A row another device of the person wrote, merged into the live home.
    void from_other_device(const std::string& key, const std::string& value) {
        // The op comes from a second store with another device name, so after the merge the home
        // holds a row that this device neither wrote nor noted in me_applied.
        auto other = store::Store::open(temp() / "other.jsonl", "otherdevice", clock);
        ASSERT_TRUE(other);
        auto op = other->put("owner:" + d->user_did(), key, value);
        ASSERT_TRUE(op);
        // The merge goes through the live home's own store rather than its file, so the next pass
        // sees the row without the home being raised again.
        auto store = live->shelf(door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(store);
        const std::vector<store::Op> ops = {*op};
        ASSERT_TRUE((*store)->lock()->merge_checked(ops, [](const store::Op&) { return true; }));
    }
};

// Three passes over one record: the first writes the rows, the second must change neither a value
// nor a clock, and the third turns what was unset or removed into deletions.
TEST_F(OwnRowsSteps, KeeperRowsStandAndAnUnchangedSecondPassWritesNothing) {
    const std::string did = d->user_did();
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        k.display.name = "Ada";
        k.mode = "day";
        k.devices = {did};
        k.hardware.push_back({"d1", "Box", "desktop", "Linux", keeper::Uptime::always_on, keeper::Files::sync, true,
                              "", std::nullopt});
    }));
    testing::spill(d->dir() / "prefs" / "os-prefs.css", "body{}");
    testing::spill(d->dir() / "prefs" / "frame-prefs.css", std::string("\xff\xfe", 2));  // not text
    ASSERT_TRUE(pass());

    const Standing first = standing();
    // Values are compared as text, so member order counts: the display row has its members sorted,
    // while the hardware row keeps id, name, kind and so on. The empty note and the unset last
    // member of the hardware entry do not appear. Defaults, pointers and library are written even
    // when they hold nothing.
    const std::map<std::string, std::optional<std::string>> want = {
        {"me/display", R"({"avatar":"","name":"Ada"})"},
        {"me/defaults", "{}"},
        {"me/pointers", "{}"},
        {"me/library", "{}"},
        {"me/setting/mode", R"("day")"},
        {"me/device/" + did, R"({"note":null,"remote":false})"},
        {"me/hardware/d1", R"({"id":"d1","name":"Box","kind":"desktop","os":"Linux","uptime":"always_on","files":"sync","primary":true})"},
        {"me/prefs/os-prefs.css", "body{}"},
    };
    for (const auto& [key, value] : want) {
        ASSERT_TRUE(first.contains(key)) << key;
        EXPECT_EQ(first.at(key).value, value) << key;
    }
    EXPECT_FALSE(first.contains("me/prefs/frame-prefs.css"));
    EXPECT_FALSE(first.contains("me/setting/presence"));  // an unset setting with no row writes nothing
    EXPECT_FALSE(first.contains("me/settings"));
    EXPECT_FALSE(first.contains("me/devices"));
    // A copy taken under the guard. The pass notes here the text of what it wrote, which is how a
    // later pass knows its own values from another device's.
    const auto applied = d->own_rows().me_applied.with([](const RowTexts& a) { return a; });
    EXPECT_EQ(applied.at("me/display"), want.at("me/display"));

    ASSERT_TRUE(pass());
    // Clocks are part of this comparison, so a rewrite with equal text would fail it.
    EXPECT_EQ(standing(), first);
    EXPECT_EQ(d->own_rows().me_applied.with([](const RowTexts& a) { return a; }), applied);

    // Unset, removed and grown past the limit: each row goes.
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        k.mode.reset();
        k.devices.clear();
        k.hardware.clear();
    }));
    // 65,537 is 65,536 + 1, one byte more than 64 KiB. The file still exists, yet its row has to
    // go.
    testing::spill(d->dir() / "prefs" / "os-prefs.css", std::string(65'537, 'a'));
    ASSERT_TRUE(pass());
    const Standing after = standing();
    // The key must still be in the map with an empty value: a deletion is written as an op, which
    // other devices can merge, rather than the row just vanishing.
    for (const auto* key : {"me/setting/mode", "me/hardware/d1", "me/prefs/os-prefs.css"}) {
        ASSERT_TRUE(after.contains(key)) << key;
        EXPECT_EQ(after.at(key).value, std::nullopt) << key;
    }
    EXPECT_EQ(after.at("me/device/" + did).value, std::nullopt);
    // The whole Stand is compared: a pass that deletes other rows leaves an unchanged one with its
    // old clock.
    EXPECT_EQ(after.at("me/display"), first.at("me/display"));
}

TEST_F(OwnRowsSteps, OldListsBecomeRowsOnceAndTheirStoresGo) {
    // One contact and one invitation already stand: neither is written again.
    ASSERT_TRUE(on_runtime([&] { return me_put(*d, "me/contact/", "did:a", json{{"did", "did:a"}, {"name", "Old"}}); }));
    // Invitation rows keep their id readable in the row key, unlike contacts and knocks, but their
    // value is sealed all the same, which is why opened() can read it below.
    ASSERT_TRUE(on_runtime([&] { return me_write_text(*d, "me/invite/i1", R"({"z":1})"); }));
    // did:a already stands as "Old", so the "Ann" of the old list must not replace it; only did:b
    // gives a new row.
    keep("book", R"([{"did":"did:a","name":"Ann"},{"did":"did:b","name":"Bo"}])");
    keep("following", R"({"did:c":42})");
    keep("invites", R"({"i1":{"z":2},"i2":{"z":3,"a":[1]}})");
    // Four shapes of one list. The id outside wins over a "from" inside, so did:m ends with from
    // did:m and not did:x. A null becomes a row with the sender alone, and an array gives no row.
    keep("knocks", R"({"did:k":{"note":"hi"},"did:m":{"from":"did:x","note":"yo"},"did:n":null,"did:o":[1]})");
    // The pair splits into two members: [3,4] becomes first 3 and last 4.
    testing::spill(d->dir() / "followers.json", R"({"did:f":[3,4]})");

    ASSERT_TRUE(pass());
    // The text is what opened() must return, so it may also be one of its markers, as for did:o.
    struct Row {
        std::string key;
        const char* text;
    };
    const Row rows[] = {
        {row_key("me/contact/", "did:a"), R"({"did":"did:a","name":"Old"})"},
        {row_key("me/contact/", "did:b"), R"({"did":"did:b","name":"Bo"})"},
        {row_key("me/follow/", "did:c"), R"({"did":"did:c","since":42})"},
        {"me/invite/i1", R"({"z":1})"},
        {"me/invite/i2", R"({"z":3,"a":[1]})"},  // unchanged, in its stored order
        {row_key("me/knock/", "did:k"), R"({"from":"did:k","note":"hi"})"},
        {row_key("me/knock/", "did:m"), R"({"from":"did:m","note":"yo"})"},
        {row_key("me/knock/", "did:n"), R"({"from":"did:n"})"},
        {row_key("me/knock/", "did:o"), "<absent>"},
        {row_key("me/follower/", "did:f"), R"({"did":"did:f","first":3,"last":4})"},
    };
    for (const auto& row : rows) EXPECT_EQ(opened(row.key), row.text) << row.key;
    // Counts the whole family, k, m and n, so a row written for did:o under some other key would
    // show up here as a fourth.
    EXPECT_EQ(standing("me/knock/").size(), 3u);
    // The knocks entry goes although did:o gave no row: one item that cannot be used does not hold
    // back the list.
    for (const auto* entry : {"book", "following", "invites", "knocks"}) EXPECT_FALSE(kept(entry)) << entry;
    EXPECT_FALSE(fs::exists(d->dir() / "followers.json"));

    // The stores are gone: a second pass writes none of these rows again.
    const Standing first = standing();
    // The comparison after this pass includes clocks, so it also rules out rows written again with
    // the same text.
    ASSERT_TRUE(pass());
    EXPECT_EQ(standing(), first);
}

// A list of a wrong shape is refused whole: a line on stderr, the vault entry left in place and no
// row under its prefix. The pass itself still succeeds, so one bad list does not stop the rest.
TEST_F(OwnRowsSteps, AListOfAWrongShapeStaysAndWritesNothing) {
    struct Case {
        const char* entry;
        const char* text;
        const char* prefix;
        const char* line;
    };
    // The shapes fail in different ways: an object where a list of people belongs, a negative
    // time, an array, a bare string, text that does not parse, and an object that names "b" twice.
    // The two lists of people share one message; the others are named by their entry.
    const Case cases[] = {
        {"book", R"({"did":"did:a"})", "me/contact/", "me: the people kept in the vault: "},
        {"following", R"({"did:a":-3})", "me/follow/", "me: the people kept in the vault: "},
        {"invites_spent", "[1,2]", "me/spent/", "me: invites_spent kept in the vault: "},
        {"mail", R"("mail")", "me/mail/", "me: mail kept in the vault: "},
        {"blocked", "{not json", "me/block/", "me: blocked kept in the vault: "},
        {"bookmarks", R"({"b":1,"b":2})", "me/bookmark/", "me: bookmarks kept in the vault: "},
    };
    for (const auto& c : cases) {
        keep(c.entry, c.text);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(pass()) << c.entry;
        const std::string said = ::testing::internal::GetCapturedStderr();
        // Only the start of the message is searched for, since the reason that follows it differs
        // from case to case.
        EXPECT_NE(said.find(c.line), std::string::npos) << c.entry << ": " << said;
        EXPECT_TRUE(kept(c.entry)) << c.entry;
        EXPECT_TRUE(standing(c.prefix).empty()) << c.entry;
        // Taken out by hand because the pass leaves it; otherwise the next case would capture this
        // entry's message as well.
        ASSERT_TRUE(d->vault().delete_row(c.entry));
    }
}

// Unlike a vault list of a wrong shape, which stays, a followers file that does not parse is
// removed without a row. The second pass then runs with no file at all.
TEST_F(OwnRowsSteps, ABrokenFollowersFileIsDroppedAndAMissingOneChangesNothing) {
    testing::spill(d->dir() / "followers.json", "{\"did:f\":[1,");
    ASSERT_TRUE(pass());
    EXPECT_FALSE(fs::exists(d->dir() / "followers.json"));
    EXPECT_TRUE(standing("me/follower/").empty());
    ASSERT_TRUE(pass());
    EXPECT_TRUE(standing("me/follower/").empty());
}

TEST_F(OwnRowsSteps, WithoutTheOwnRowsKeyTheListsWaitSilently) {
    // The home stays live and only its own-rows key leaves the vault, so the pass has nothing to
    // seal the lists' rows with.
    ASSERT_TRUE(d->vault().delete_row("me_cap/" + home));
    keep("invites_taken", R"({"t1":{"x":1}})");
    keep("outbox", R"({"o1":{"x":1}})");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pass());
    // Silence sets waiting apart from refusal: both lists are well formed, so they stay for a
    // later pass and nothing is reported.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(kept("invites_taken"));
    EXPECT_TRUE(kept("outbox"));
    EXPECT_TRUE(standing("me/taken/").empty());
    EXPECT_TRUE(standing("me/outbox/").empty());
}

TEST_F(OwnRowsSteps, TheLibraryRowIsRewrittenOnlyWhenAMarkMoved) {
    const fs::path frame = d->dir() / "frames" / "notes";
    testing::spill(frame / "frame.json", R"({"name":"Notes","catalog_source":"https://cat/"})");
    testing::spill(frame / "lib" / "a.js", "1");
    ASSERT_TRUE(pass());
    const auto first = value_of("me/library");
    ASSERT_TRUE(first);
    // The catalog comes from catalog_source, and the item is null because frame.json names none.
    // The fingerprint is computed here, before a.js changes below.
    EXPECT_EQ(*first, R"({"notes":{"catalog":"https://cat/","fingerprint":")" + updates::fingerprint(frame) +
                          R"(","item":null}})");

    // Rewritten in place, a file of a subfolder moves no mark.
    testing::spill(frame / "lib" / "a.js", "2");
    // The content of a.js now differs, yet the row keeps the earlier fingerprint: the marks decide
    // whether a frame is looked at again.
    ASSERT_TRUE(pass());
    EXPECT_EQ(value_of("me/library"), first);

    // From a thread of the runtime the listing runs on the blocking pool;
    // a rewritten frame.json moves a mark.
    testing::spill(frame / "frame.json", R"({"name":"Notes"})");
    // Both file times are set to a second far from the present, so the mark moves for certain,
    // even if the two writes fall within one tick of the file system's clock.
    const timespec later[2] = {{4'000'000'000, 0}, {4'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (frame / "frame.json").c_str(), later, 0), 0);
    // Carries the result from the runtime's thread to this one; get() below waits for it.
    std::promise<json> done;
    runtime.post([&] { done.set_value(library_marks(*d)); });
    // The rewritten frame.json has no catalog_source, so the catalog turns null along with the new
    // fingerprint.
    EXPECT_EQ(done.get_future().get(),
              json({{"notes", {{"catalog", nullptr}, {"fingerprint", updates::fingerprint(frame)}, {"item", nullptr}}}}));
    EXPECT_EQ(d->own_rows().library.copy()->map["notes"]["fingerprint"], updates::fingerprint(frame));
}

// While another device's "me/settings" row stands that this one has not taken in, the pass neither
// writes nor deletes a single setting, since either could override what that row says.
TEST_F(OwnRowsSteps, NoSettingRowMovesWhileAWholeSettingsRowWaits) {
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) { k.presence = true; }));
    ASSERT_TRUE(pass());
    ASSERT_EQ(value_of("me/setting/presence"), "true");

    from_other_device("me/settings", R"({"mode":"night"})");
    // One change of each kind: the unset presence would become a deletion and the new mode a new
    // row. Both have to wait.
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) {
        k.presence.reset();
        k.mode = "day";
    }));
    ASSERT_TRUE(pass());
    EXPECT_EQ(value_of("me/setting/presence"), "true");
    EXPECT_EQ(value_of("me/setting/mode"), std::nullopt);
    EXPECT_EQ(value_of("me/settings"), R"({"mode":"night"})");

    // Once taken in, the settings rows follow the record again.
    d->own_rows().me_applied.with([](RowTexts& a) { a["me/settings"] = R"({"mode":"night"})"; });
    // The noted text now equals the standing "me/settings" row, so the row no longer counts as
    // unapplied and both held changes go out in this one pass.
    ASSERT_TRUE(pass());
    EXPECT_EQ(value_of("me/setting/mode"), R"("day")");
    const auto presence = standing("me/setting/presence");
    // Shows that the row was deleted rather than absent, which value_of() could not tell.
    ASSERT_TRUE(presence.contains("me/setting/presence"));
    EXPECT_EQ(presence.at("me/setting/presence").value, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::daemon::own_rows_steps_test
