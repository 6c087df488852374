// The daemon's named keys: frames ask, the person decides, sets and drops
// keys, frames read what they were allowed, and the product's own key is
// made as a token at every read; a key map that does not read stops every
// operation and is never written over.

#include <gtest/gtest.h>

#include "daemon/keys_read.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon_fixture.hpp"
#include "model/space.hpp"
#include "substrate/crypto.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::named_keys_test {
namespace {

using std::chrono::seconds;
using testing::ScopedEnv;

// Follows a named key from a frame's request through the person's decision and the setting of a
// value to the frame's read. These calls share one state, the vault entry "keys": ask_keys records
// a use there, decide_key allows or refuses it, set_key fills in the value, and the reader hands
// it out once the key is declared, allowed and set. Rows sealed by other devices are merged into
// the same entry. The key "tarnwick" goes another way: nothing is stored for it, and each read
// signs a new token. Time comes from the fixture's clock, so tests advance it themselves and
// compare exact seconds.
const std::string k_space = std::string(52, 'y');
// A use id is the space's address, a slash and the frame's name; the view splits it into "space"
// and "frame".
const std::string k_use = k_space + "/weather_frame";
// Sorts before weather_frame, so it stands at index 0 of "uses" once both frames have asked for a
// key.
const std::string k_other = k_space + "/other_frame";

// The map goes from key name to the frame's reason. The reason is shown with the use and, when the
// request creates the key, also becomes its description.
library::Manifest declaring(std::map<std::string, std::string> keys) {
    library::Manifest m;
    m.frame_type = library::FrameType::tandem;
    m.permissions_backend.keys = std::move(keys);
    return m;
}

class NamedKeysTest : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }
    // Key times are whole seconds, so the clock's milliseconds are cut down by integer division.
    std::uint64_t now() { return clock.now_ms() / 1000; }
    // The raw bytes of the entry, or nullopt if it was not written. This tells an untouched vault
    // from one that holds an empty key map, which the view shows alike.
    std::optional<std::string> entry() {
        auto bytes = d->vault().get_str("keys");
        return bytes;
    }
    // Builds the view anew on each call, so it shows the current state. Keys come sorted by name,
    // so an index can shift when one is added or dropped.
    json key_view(std::size_t i) { return keys_view(*d).value()["keys"][i]; }
    // The manifest is passed with each read because the reader checks the declaration against it,
    // not against what was declared when the frame asked.
    Result<std::string> frame_reads(const std::string& use, const library::Manifest& m, std::string_view name) {
        return (*key_reader(*d))(use, m, name);
    }

    std::shared_ptr<Daemon> d;
    // These three variables are cleared before SetUp makes the daemon, so the environment of the
    // machine running the tests cannot change a result.
    ScopedEnv ai{"TARNWICK1_AI", nullptr};
    ScopedEnv ai_key{keys::k_ai_key_file_env, nullptr};
    ScopedEnv credentials{"CREDENTIALS_DIRECTORY", nullptr};
};

TEST_F(NamedKeysTest, FramesWithoutKeysOfTheirOwnLeaveTheVaultAlone) {
    // False inside a successful result means that nothing had to be recorded; value() would throw
    // on a real failure.
    EXPECT_FALSE(ask_keys(*d, k_use, declaring({}), NewUses::undecided).value());
    EXPECT_FALSE(ask_keys(*d, k_use, declaring({{"tarnwick", "ai"}}), NewUses::undecided).value());
    // Not even an empty key map is written.
    EXPECT_FALSE(entry());
    EXPECT_EQ(to_compact(keys_view(*d).value()), R"({"keys":[]})");
}

TEST_F(NamedKeysTest, AFrameAsksAndThePersonDecides) {
    const auto m = declaring({{"weather", "forecasts"}, {"tarnwick", "ai"}});
    const std::uint64_t t1 = now();
    ASSERT_TRUE(ask_keys(*d, k_use, m, NewUses::undecided).value());
    // "granted" has three states: null is undecided, false refused and true allowed. The title is
    // empty because no space with this address is kept here.
    EXPECT_EQ(to_compact(key_view(0)),
              R"({"created":)" + std::to_string(t1) + R"(,"description":"forecasts","name":"weather","set":false,"updated":)" +
                  std::to_string(t1) + R"(,"uses":[{"address":")" + k_use + R"(","frame":"weather_frame","granted":null,"reason":"forecasts","since":)" +
                  std::to_string(t1) + R"(,"space":")" + k_space + R"(","title":""}]})");
    EXPECT_EQ(keys_view(*d).value()["keys"].size(), 1u) << "no use is recorded for the product's own key";

    clock.advance(seconds(5));
    ASSERT_TRUE(decide_key(*d, "weather", k_use, false));
    // NewUses::allowed applies to uses recorded for the first time. This one already exists, so
    // the person's refusal stands.
    EXPECT_FALSE(ask_keys(*d, k_use, m, NewUses::allowed).value()) << "asking again changes nothing";
    EXPECT_EQ(key_view(0)["uses"][0]["granted"], false);
    EXPECT_FALSE(key_granted(*d, "weather", k_use));

    clock.advance(seconds(5));
    // A new use of an existing key: it starts out allowed, and the key's "updated" time moves
    // because its uses changed.
    ASSERT_TRUE(ask_keys(*d, k_other, declaring({{"weather", "other reason"}}), NewUses::allowed).value());
    EXPECT_EQ(key_view(0)["description"], "forecasts") << "the first reason stays the description";
    EXPECT_EQ(key_view(0)["updated"], now());
    EXPECT_EQ(key_view(0)["uses"][0]["granted"], true);
    EXPECT_TRUE(key_granted(*d, "weather", k_other));

    // A decision needs a recorded use, so it cannot allow a frame that did not ask. An unknown key
    // fails as well.
    const auto never = decide_key(*d, "weather", k_space + "/stranger", true);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "that frame has not asked for the key \"weather\"");
    EXPECT_FALSE(decide_key(*d, "nothing", k_use, true));
}

TEST_F(NamedKeysTest, KeysAskedTogetherMoveTogether) {
    ASSERT_TRUE(ask_keys(*d, k_use, declaring({{"a", "r"}}), NewUses::undecided).value());
    clock.advance(seconds(30));
    // "a" was already asked for, but "b" is new. The request changes the map, so both declared
    // keys get the new time, while "a" keeps its creation time from 30 seconds earlier.
    ASSERT_TRUE(ask_keys(*d, k_use, declaring({{"a", "r"}, {"b", "r"}}), NewUses::undecided).value());
    EXPECT_EQ(key_view(0)["updated"], now());
    EXPECT_EQ(key_view(1)["updated"], now());
    EXPECT_EQ(key_view(0)["created"], now() - 30);
}

TEST_F(NamedKeysTest, FramesReadOnlyWhatTheyWereAllowed) {
    const auto m = declaring({{"weather", "forecasts"}});
    ASSERT_TRUE(ask_keys(*d, k_use, m, NewUses::undecided).value());
    // The key is neither allowed nor set at this point, and the missing permission is reported
    // first.
    EXPECT_EQ(frame_reads(k_use, m, "weather").error().message,
              "key \"weather\": not granted yet — the owner allows it under Keys");
    ASSERT_TRUE(decide_key(*d, "weather", k_use, true));
    EXPECT_EQ(frame_reads(k_use, m, "weather").error().message,
              "key \"weather\": not set yet — the owner fills it in under Keys");

    // Trimming covers tabs and the no-break space too, which is two bytes in UTF-8, so "s3cret" is
    // left.
    ASSERT_TRUE(set_key(*d, "weather", std::nullopt, std::string(" \t s3cret\u00a0 ")));
    EXPECT_EQ(frame_reads(k_use, m, "weather").value(), "s3cret");
    EXPECT_EQ(key_view(0)["set"], true);
    EXPECT_FALSE(to_compact(keys_view(*d).value()).contains("s3cret")) << "the view never holds a value";

    // Declared by the key and allowed, but not in this manifest.
    const auto undeclared = frame_reads(k_use, declaring({{"other", "x"}}), "weather");
    EXPECT_EQ(undeclared.error().message, "this frame does not declare a key named \"weather\" in frame.json");

    // nullopt leaves a field as it is, so this changes the description alone.
    ASSERT_TRUE(set_key(*d, "weather", std::string("  Forecasts  "), std::nullopt));
    EXPECT_EQ(key_view(0)["description"], "Forecasts");
    EXPECT_EQ(frame_reads(k_use, m, "weather").value(), "s3cret") << "a description leaves the value";

    // Three spaces trim to an empty value, which counts as not set. Unlike nullopt, it does
    // replace the old value.
    ASSERT_TRUE(set_key(*d, "weather", std::nullopt, std::string("   ")));
    EXPECT_EQ(key_view(0)["set"], false);
    EXPECT_TRUE(key_granted(*d, "weather", k_use)) << "an emptied key keeps its allowed uses";
}

TEST_F(NamedKeysTest, SettingAndDroppingKeys) {
    const auto bad = set_key(*d, "Bad-Name", std::nullopt, std::string("v"));
    EXPECT_EQ(bad.error().message, "a key name is 1–32 of a-z, 0-9 and _");
    const auto own = set_key(*d, "tarnwick", std::nullopt, std::string("v"));
    EXPECT_EQ(own.error().message,
              "the key \"tarnwick\" is Tarnwick's own: it is signed as it is asked for and never kept");
    // Both refusals come before anything is written to the vault.
    EXPECT_FALSE(entry());

    // With neither description nor value the key is still created, unset.
    ASSERT_TRUE(set_key(*d, "bare", std::nullopt, std::nullopt));
    EXPECT_EQ(key_view(0)["name"], "bare");
    EXPECT_EQ(key_view(0)["created"], now());

    EXPECT_TRUE(drop_key(*d, "bare").value());
    const auto before = entry();
    // Dropping a key that is not there is no error: the result is false and the entry keeps the
    // same bytes.
    EXPECT_FALSE(drop_key(*d, "bare").value());
    EXPECT_EQ(entry(), before);
    EXPECT_EQ(to_compact(keys_view(*d).value()), R"({"keys":[]})");
}

TEST_F(NamedKeysTest, AskingAgainUndecidesOnlyThatFrame) {
    ASSERT_TRUE(ask_keys(*d, k_use, declaring({{"a", "r"}, {"b", "r"}}), NewUses::allowed).value());
    ASSERT_TRUE(ask_keys(*d, k_other, declaring({{"a", "r"}}), NewUses::allowed).value());
    ASSERT_TRUE(decide_key(*d, "b", k_use, false));
    clock.advance(seconds(7));
    // For k_use both keys return to undecided, whether they were allowed ("a") or refused ("b").
    // The other frame's permission for "a" stays.
    ASSERT_TRUE(ask_keys_again(*d, k_use));
    const json a = key_view(0);
    EXPECT_EQ(a["updated"], now());
    EXPECT_EQ(a["uses"][0]["granted"], true) << a;   // other_frame sorts first
    EXPECT_EQ(a["uses"][1]["granted"], nullptr) << a;
    EXPECT_EQ(key_view(1)["uses"][0]["granted"], nullptr);
    // The use keeps the time of its first request, 7 seconds back; only the decision is cleared.
    EXPECT_EQ(key_view(1)["uses"][0]["since"], now() - 7);
}

TEST_F(NamedKeysTest, AUseIdWithoutASlashIsAllSpace) {
    // Without a slash there is nothing to split, so the whole id is the space and the frame stays
    // empty.
    ASSERT_TRUE(ask_keys(*d, "lonely", declaring({{"a", "r"}}), NewUses::undecided).value());
    const json use = key_view(0)["uses"][0];
    EXPECT_EQ(use["space"], "lonely");
    EXPECT_EQ(use["frame"], "");
    EXPECT_EQ(use["title"], "");
}

TEST_F(NamedKeysTest, AUseInAKeptSpaceIsTitledByItsName) {
    space::Space record = space::Space::make(7, "Garden", clock);
    record.replica.emplace();
    // The replica's address is what links this record to the use, since it equals the part of
    // k_use before the slash.
    record.replica->address = k_space;
    const auto folder = profile() / "spaces" / "20260101_garden";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(record.save(folder, clock));
    ASSERT_TRUE(ask_keys(*d, k_use, declaring({{"a", "r"}}), NewUses::undecided).value());
    // The title joins the space's name and the frame's name with a middle dot.
    EXPECT_EQ(key_view(0)["uses"][0]["title"], "Garden · weather_frame");
}

TEST_F(NamedKeysTest, AnUnreadableKeyMapStopsEverythingAndIsKept) {
    // This is valid JSON but no key map, because 1 stands where a key's record belongs.
    ASSERT_TRUE(d->vault().put("keys", as_bytes("{\"a\": 1}")));
    const auto m = declaring({{"a", "r"}});
    EXPECT_FALSE(ask_keys(*d, k_use, m, NewUses::undecided));
    EXPECT_FALSE(ask_keys_again(*d, k_use));
    EXPECT_FALSE(decide_key(*d, "a", k_use, true));
    EXPECT_FALSE(set_key(*d, "a", std::nullopt, std::string("v")));
    EXPECT_FALSE(drop_key(*d, "a"));
    EXPECT_FALSE(keys_view(*d));
    // key_granted has no error to give, so an unreadable map counts as not allowed.
    EXPECT_FALSE(key_granted(*d, "a", k_use));
    EXPECT_FALSE(frame_reads(k_use, m, "a"));
    EXPECT_FALSE(keys::set_names(d->vault()));
    const auto key = hail::CapabilityKey::generate();
    const std::string row = me::sealed_row("me/apikey/", key, "a");
    // The row is properly sealed under this key, so the unreadable map is what keeps it from being
    // applied.
    EXPECT_FALSE(apply_key_rows(*d, key, {{row, me::seal_value(key, row, to_compact(keys::write_me_row("a", {}))).value()}}));
    // After all these calls the entry still has its old bytes. Starting again from an empty map
    // would have lost whatever it held.
    EXPECT_EQ(entry(), "{\"a\": 1}");
}

TEST_F(NamedKeysTest, FilledInNames) {
    EXPECT_TRUE(keys::set_names(d->vault()).value().empty());
    ASSERT_TRUE(set_key(*d, "empty", std::nullopt, std::nullopt));
    ASSERT_TRUE(set_key(*d, "full", std::nullopt, std::string("v")));
    // A key without a value exists in the map but is left out of this set.
    EXPECT_EQ(keys::set_names(d->vault()).value(), std::set<std::string>{"full"});
}

// Rows as another device of the person seals them.
RowTexts sealed_key_rows(const hail::CapabilityKey& key, const std::vector<std::pair<std::string, std::optional<keys::KeyRow>>>& rows) {
    RowTexts out;
    for (const auto& [name, row] : rows) {
        // The row key is made first because the value is sealed for that row. A row without a
        // value stands for a deleted key.
        const std::string row_key = me::sealed_row("me/apikey/", key, name);
        out[row_key] = row ? std::optional(me::seal_value(key, row_key, to_compact(keys::write_me_row(name, *row))).value())
                           : std::nullopt;
    }
    return out;
}

TEST_F(NamedKeysTest, KeysFromOtherDevicesMerge) {
    ASSERT_TRUE(set_key(*d, "weather", std::string("mine"), std::string("old")));
    const auto key = hail::CapabilityKey::generate();
    // Stamped ten seconds after the local key, so the other device's version wins the merge.
    keys::KeyRow later{"theirs", "new", 1, now() + 10, {{k_other, keys::Use{"r", 1, true}}}};
    RowTexts rows = sealed_key_rows(key, {{"weather", later}});
    rows[me::sealed_row("me/apikey/", key, "x")] = "not sealed";
    const auto other = hail::CapabilityKey::generate();
    // The row's name is made with the right key but its value is sealed with another, so it cannot
    // be opened.
    const std::string foreign = me::sealed_row("me/apikey/", key, "y");
    rows[foreign] = me::seal_value(other, foreign, to_compact(keys::write_me_row("y", {}))).value();
    // True says that the map changed. The two rows that do not open do not stop "weather" from
    // being merged.
    EXPECT_TRUE(apply_key_rows(*d, key, rows));
    EXPECT_EQ(key_view(0)["description"], "theirs");
    EXPECT_EQ(keys_view(*d).value()["keys"].size(), 1u) << "rows that do not open under the key are passed over";
    // The same row sealed again brings nothing newer, so the result is false.
    EXPECT_FALSE(apply_key_rows(*d, key, sealed_key_rows(key, {{"weather", later}}))) << "nothing new";
}

TEST_F(NamedKeysTest, AKeyDeletedElsewhereGoesHereOnce) {
    ASSERT_TRUE(set_key(*d, "weather", std::string("w"), std::string("v")));
    ASSERT_TRUE(set_key(*d, "maps", std::string("m"), std::string("v")));
    const auto key = hail::CapabilityKey::generate();
    // A deletion carries no readable name, so the match is made from the names held here. "maps"
    // has a different row key and stays.
    EXPECT_TRUE(apply_key_rows(*d, key, sealed_key_rows(key, {{"weather", std::nullopt}})));
    EXPECT_EQ(keys_view(*d).value()["keys"].size(), 1u);
    EXPECT_EQ(key_view(0)["name"], "maps") << "only the key whose name hashes to the row goes";
    EXPECT_FALSE(apply_key_rows(*d, key, sealed_key_rows(key, {{"weather", std::nullopt}}))) << "a second deletion changes nothing";
}

TEST_F(NamedKeysTest, TheReaderOutlivesTheDaemon) {
    ASSERT_TRUE(ask_keys(*d, k_use, declaring({{"a", "r"}}), NewUses::allowed).value());
    ASSERT_TRUE(set_key(*d, "a", std::nullopt, std::string("v")));
    const KeyReader reader = key_reader(*d);
    // The test gives up its daemon before reading, so the reader must itself keep hold of what it
    // needs to reach the vault.
    d.reset();
    EXPECT_EQ((*reader)(k_use, declaring({{"a", "r"}}), "a").value(), "v");
}

class OwnKeyTest : public NamedKeysTest {
protected:
    void SetUp() override {
        NamedKeysTest::SetUp();
        // 64 hex digits make 32 bytes of 0xaa, the same key the token test builds by hand. The
        // newline at the end is accepted.
        spill(temp() / "ai.key", std::string(64, 'a') + "\n");
    }
    // Base members are built first, so this value replaces the cleared one. The file itself is
    // written later, in SetUp, before any read needs it.
    ScopedEnv file{keys::k_ai_key_file_env, (temp() / "ai.key").c_str()};
    const library::Manifest m = declaring({{"tarnwick", "words"}});
};

TEST_F(OwnKeyTest, IsAFreshSignedTokenAtEveryRead) {
    const std::string first = frame_reads(k_use, m, "tarnwick").value();
    const std::string second = frame_reads(k_use, m, "tarnwick").value();
    // Each token has its own nonce, so two reads in the same second still differ.
    EXPECT_NE(first, second);
    EXPECT_FALSE(entry()) << "nothing is kept";

    const auto bytes = base64url_decode(first);
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    const json token = json::parse(text);
    // The order is checked on the raw text, because parsing does not keep the order in which
    // members were written.
    EXPECT_EQ(text.substr(0, 8), R"({"app":")");
    // The vault holds no delegation yet, and the member is left out rather than sent empty.
    EXPECT_FALSE(token.contains("delegation"));
    const std::string did = "did:dht:" + d->vault().device_key().address();
    EXPECT_EQ(token["did"], did);
    const std::string nonce = token["nonce"];
    const Bytes app_key(32, 0xaa);
    // The tag covers a fixed label, the DID and the nonce, so it does not fit a token with another
    // DID or nonce.
    const auto tag = hail::crypto::hmac_sha256(app_key, as_bytes("tarnwick/ai/app/v1\n" + did + "\n" + nonce));
    EXPECT_EQ(token["app"], "1." + base64url_encode(tag));
    // The signature is checked separately from the app tag, against the device's DID and this
    // nonce.
    EXPECT_TRUE(hail::person::verify_proof(did, "tarnwick/ai", nonce, token["sig"].get<std::string>(), std::nullopt,
                                           now()));

    // From here on the vault has a delegation, and the next read picks it up without a new daemon.
    ASSERT_TRUE(d->vault().renew_delegation(as_bytes("the delegation")));
    const auto with = base64url_decode(frame_reads(k_use, m, "tarnwick").value());
    const std::string with_text(with->begin(), with->end());
    EXPECT_EQ(json::parse(with_text)["delegation"], "the delegation");
    EXPECT_LT(with_text.find("\"app\""), with_text.find("\"delegation\""));
    EXPECT_LT(with_text.find("\"delegation\""), with_text.find("\"did\""));
}

TEST_F(OwnKeyTest, IsRefusedWhenTurnedOffUndeclaredOrWithoutTheAppKey) {
    // Both "0" and an empty value turn the models off. An unset variable leaves them on, as the
    // test before this one relies on.
    for (const char* off : {"0", ""}) {
        ScopedEnv turned{"TARNWICK1_AI", off};
        EXPECT_EQ(frame_reads(k_use, m, "tarnwick").error().message,
                  "key \"tarnwick\": Tarnwick's own models are turned off on this computer (TARNWICK1_AI)");
    }
    {
        ScopedEnv on{"TARNWICK1_AI", "1"};
        EXPECT_TRUE(frame_reads(k_use, m, "tarnwick"));
    }
    // The product's own key needs a declaration in the manifest just like any other.
    EXPECT_EQ(frame_reads(k_use, declaring({{"weather", "x"}}), "tarnwick").error().message,
              "this frame does not declare a key named \"tarnwick\" in frame.json");

    // Clears the variable again for the rest of this test, so there is no app key file to read.
    ScopedEnv none{keys::k_ai_key_file_env, nullptr};
    const auto missing = frame_reads(k_use, m, "tarnwick");
    ASSERT_FALSE(missing);
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(missing.error().message.rfind("key \"tarnwick\": ", 0), 0u) << missing.error().message;
    spill(temp() / "short.key", "too short");
    // This file exists but does not hold a usable key, so the read gets past the missing-file case
    // and fails on the content.
    ScopedEnv bad{keys::k_ai_key_file_env, (temp() / "short.key").c_str()};
    const auto short_key = frame_reads(k_use, m, "tarnwick");
    ASSERT_FALSE(short_key);
    EXPECT_FALSE(short_key.error().message.contains("too short")) << "the file's bytes are never shown";
}

}  // namespace
}  // namespace tarnwick::daemon::named_keys_test
