// The pure rules of mail: slots and their URLs, the addresses a stranger's
// record may aim at, the proof body, a mailbox's listing and the figures
// merged from it, and the kept-mail rows as they are counted, ranked and
// timed.

#include <gtest/gtest.h>

#include "daemon/mail/mail.hpp"
#include "substrate/keys.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::mail::mail_reads_test {
namespace {

// Calls the rules of mail as functions on plain values, with no daemon behind them: which slots
// and addresses are taken, how a mailbox's listing is read and its figures merged, and how kept
// rows are counted, ranked, timed and opened. Most cases are tables or hand-made JSON rows, some
// with fields missing or of the wrong type, since such input should be passed over without an
// error. Only the test of opening seals a real mail, with keys made on the spot. The slot tests
// resolve mirror tokens against the four hosts here, so m1 to m4 have a host and m5 has none.
const std::vector<std::string> k_hosts = {"one.example", "two.example", "three.example", "four.example"};

TEST(MailSlots, DefaultsAreTwoDifferentTokensFixedByTheIdentity) {
    std::set<std::vector<std::string>> pairs;
    for (int i = 0; i < 64; ++i) {
        const std::string did = "did:dht:" + hail::SigningKey::generate().address();
        const auto slots = default_slots(did);
        // ASSERT, because the lines below index both slots.
        ASSERT_EQ(slots.size(), 2u);
        EXPECT_NE(slots[0], slots[1]);
        EXPECT_TRUE(mirror_index(slots[0]) && mirror_index(slots[1])) << slots[0] << " " << slots[1];
        // Asked again, the same identity gives the same slots in the same order, so a sender can
        // work them out from the identity alone.
        EXPECT_EQ(default_slots(did), slots);
        pairs.insert(slots);
    }
    // 64 fresh identities have to spread over at least five different pairs.
    EXPECT_GT(pairs.size(), 4u);  // the hash picks, not a fixed pair
}

TEST(MailSlots, UrlsAndHostsFollowTheSlotRules) {
    struct Case {
        std::string slot;
        // No URL where the host part is empty, as in "" and ":8080"; the host text is still given
        // back as it was written.
        std::optional<std::string> url;
        std::string host;
    };
    // A token counts from one, so m3 is the third host; m5 is past the end of the list and is
    // taken as a plain host name. Loopback and private addresses get http and the rest https,
    // whatever the port. The private 172 block runs from 172.16 to 172.31, so its neighbours
    // 172.15 and 172.32 fall to https.
    const std::vector<Case> cases = {
        {"m1", "https://one.example", "one.example"},
        {"m3", "https://three.example", "three.example"},
        {"m5", "https://m5", "m5"},
        {"localhost:8080", "http://localhost:8080", "localhost:8080"},
        {"127.0.0.1:9", "http://127.0.0.1:9", "127.0.0.1:9"},
        {"10.1.2.3:9", "http://10.1.2.3:9", "10.1.2.3:9"},
        {"172.20.0.1:9", "http://172.20.0.1:9", "172.20.0.1:9"},
        {"172.16.0.1:9", "http://172.16.0.1:9", "172.16.0.1:9"},
        {"172.32.0.1:9", "https://172.32.0.1:9", "172.32.0.1:9"},
        {"172.15.255.255:9", "https://172.15.255.255:9", "172.15.255.255:9"},
        {"192.168.1.5:7000", "http://192.168.1.5:7000", "192.168.1.5:7000"},
        {"192.0.2.7:443", "https://192.0.2.7:443", "192.0.2.7:443"},
        {"192.0.2.7:7000", "https://192.0.2.7:7000", "192.0.2.7:7000"},
        {"::1:80", "http://::1:80", "::1:80"},          // host part "::1"
        {"[::1]:8080", "https://[::1]:8080", "[::1]:8080"},  // bracketed: no address
        {"mail.example", "https://mail.example", "mail.example"},
        {"", std::nullopt, ""},
        {":8080", std::nullopt, ":8080"},
        {"M1", "https://M1", "M1"},  // tokens are exact
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mailbox_url_among(c.slot, k_hosts), c.url) << c.slot;
        EXPECT_EQ(slot_host_among(c.slot, k_hosts), c.host) << c.slot;
    }
}

TEST(MailSlots, RefusalsComeBeforeAnyChange) {
    struct Case {
        std::vector<std::string> slots;
        std::optional<std::string> refusal;
    };
    // The number of slots is checked before their form, so three empty slots are refused for being
    // three. The length limit takes in the port: 20 letters and ":443" make 24 bytes and pass, 21
    // letters make 25 and do not.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"m1"}, std::nullopt},
        {{"m1", "mail.example:443"}, std::nullopt},
        {{"m1", "m2", "m3"}, "two mailboxes at most"},
        {{"m1", ""}, "a mailbox is a mirror's token (m1) or a host:port"},
        {{":25"}, "a mailbox is a mirror's token (m1) or a host:port"},
        {{"", "", ""}, "two mailboxes at most"},
        {{std::string(20, 'a') + ":443"}, std::nullopt},
        {{"m1", std::string(21, 'a') + ":443"}, "a mailbox's host:port is at most 24 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(slots_refusal(c.slots), c.refusal) << c.slots.size();
}

TEST(MailSlots, OnlyPublicAddressesAreForStrangersRecords) {
    struct Case {
        std::string ip;
        bool public_one;
    };
    const std::vector<Case> cases = {
        {"93.184.216.34", true},    {"8.8.8.8", true},          {"192.0.2.7", true},
        {"127.0.0.1", false},       {"127.255.0.9", false},     {"10.0.0.1", false},
        {"172.16.5.5", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
        {"192.168.0.1", false},     {"169.254.1.1", false},     {"100.64.0.1", false},
        {"100.128.0.1", true},      {"0.0.0.0", false},         {"224.0.0.1", false},
        {"255.255.255.255", false}, {"::1", false},             {"::", false},
        {"fe80::1", false},         {"fc00::1", false},         {"fd12:3456::1", false},
        {"ff02::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},   {"2001:db8::1", true},      {"2606:4700::1111", true},
        {"localhost", false},       {"", false},                {"1.2.3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(public_ip(c.ip), c.public_one) << c.ip;
}

TEST(MailProofs, TheBodyHasItsKeysInLexicalOrderAndADelegationOnlyWhenThereIsOne) {
    // Compared as text, so the order of the keys and the lack of spaces are part of the rule.
    // Without a delegation the key is left out and not sent as null.
    EXPECT_EQ(proof_body("relay@h", "did:dht:x", std::nullopt, "n", "p"),
              R"({"audience":"relay@h","did":"did:dht:x","nonce":"n","proof":"p"})");
    EXPECT_EQ(proof_body("relay@h", "did:dht:x", std::string("dg"), "n", "p"),
              R"({"audience":"relay@h","delegation":"dg","did":"did:dht:x","nonce":"n","proof":"p"})");
}

TEST(MailListing, OnlyIdsThatCanStandInAUrlAreTaken) {
    const std::string good(26, 'y');
    // One entry of the ten can be used. The others have the wrong length, a character outside the
    // alphabet, an id that is no string, or no id at all; they are skipped one by one and do not
    // spoil the listing.
    const std::string body = to_compact(json{
        {"messages", json::array({json{{"id", good}}, json{{"id", "../../etc/passwd"}}, json{{"id", "a/b"}},
                                  json{{"id", std::string(25, 'y')}}, json{{"id", std::string(27, 'y')}},
                                  json{{"id", std::string(26, 'l')}},  // not in the alphabet
                                  json{{"id", 7}}, json("loose"), json{{"other", good}}, json{{"id", good + "?"}}})}});
    const auto listing = read_listing(body);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->ids, std::vector<std::string>{good});
    EXPECT_FALSE(read_listing("{not json"));
    // The length 8 is given so that the NUL after the seven characters of JSON stays in the
    // string; without it the text would end before the NUL and parse well.
    EXPECT_FALSE(read_listing(std::string("{\"a\":1}\0", 8)));
    // JSON of another shape is no error but a listing with no ids, unlike text that does not
    // parse.
    for (const std::string_view text : {R"({})", R"({"messages":"x"})", R"([1,2])", R"(null)"}) {
        const auto odd = read_listing(text);
        ASSERT_TRUE(odd) << text;
        EXPECT_TRUE(odd->ids.empty()) << text;
    }
}

TEST(MailListing, FiguresAddUpKeepTheFirstFullSinceAndCopyOnlyNumbers) {
    json stats = json::object();
    merge_listing(stats, "m1", json{{"refused_full", 2}, {"refused_sender", 1}, {"full_since", 100}, {"held", 3},
                                    {"cap", 50}, {"per_sender", 5}, {"keep_secs", 600}},
                  10);
    // The second listing for the same mailbox: the refusals add to the first one's, while the
    // plain figures replace what stood there.
    merge_listing(stats, "m1", json{{"refused_full", 2}, {"refused_sender", -4}, {"full_since", 200},
                                    {"cap", "lots"}, {"per_sender", json::object({{"deep", 1}})}, {"keep_secs", 1.5}},
                  20);
    const json& m1 = stats["m1"];
    // 2 from each of the two listings.
    EXPECT_EQ(m1["missed_full"], 4);
    EXPECT_EQ(m1["missed_sender"], 1);  // a negative figure counts 0
    // Stays at the first listing's 100, the time from which the mailbox has been full, though the
    // second one says 200.
    EXPECT_EQ(m1["full_since"], 100);
    // The first listing said 3. A figure missing from the newest one becomes null, so an old value
    // is not shown as current.
    EXPECT_TRUE(m1["held"].is_null());   // absent
    EXPECT_TRUE(m1["cap"].is_null());    // not a number
    EXPECT_TRUE(m1["per_sender"].is_null());
    EXPECT_EQ(m1["keep_secs"], 1.5);
    EXPECT_EQ(m1["at"], 20);

    stats["elsewhere"] = "not an object";
    clear_warnings(stats);
    // The warnings are removed and not set to 0, which lets the next listing set a new full_since.
    EXPECT_FALSE(stats["m1"].contains("missed_full"));
    EXPECT_FALSE(stats["m1"].contains("missed_sender"));
    EXPECT_FALSE(stats["m1"].contains("full_since"));
    EXPECT_EQ(stats["m1"]["at"], 20);
    EXPECT_EQ(stats["elsewhere"], "not an object");
    // After the acknowledgement counting starts again from the fresh figures.
    merge_listing(stats, "m1", json{{"refused_full", 1}, {"full_since", 300}}, 30);
    EXPECT_EQ(stats["m1"]["missed_full"], 1);
    EXPECT_EQ(stats["m1"]["full_since"], 300);
    // A member that is no object is made one.
    merge_listing(stats, "elsewhere", json::array(), 40);
    // A listing that is no object is merged too, with its counts taken as 0.
    EXPECT_EQ(stats["elsewhere"]["missed_full"], 0);
    // JSON that is no object and text that is no JSON both give an empty object, so a caller can
    // merge into the result either way.
    EXPECT_EQ(stats_of("[1]"), json::object());
    EXPECT_EQ(stats_of("junk"), json::object());
}

// Builds a kept row. Without a sender it stands for a drained one, and "read" is there only when
// the row was read. The id comes from the time, so two rows of the same time also share an id.
json row(std::uint64_t at, std::optional<std::string> from, bool read = false) {
    json r{{"at", at}, {"id", "id" + std::to_string(at)}};
    if (from) r["from"] = *from;
    if (read) r["read"] = 1;
    return r;
}

TEST(MailKept, CountsSeeOnlyUnreadRowsAndDrainedRowsNeverCount) {
    // The last row has "read" set to null, which still counts as unread.
    const std::vector<json> rows = {row(1, "did:dht:a"), row(2, "did:dht:a", true), row(3, std::nullopt),
                                    row(4, "did:dht:b"), json{{"at", 5}, {"from", "did:dht:a"}, {"read", nullptr}}};
    // The first and the last row; the second is from the same sender but read.
    EXPECT_EQ(unread_from(rows, "did:dht:a"), 2u);
    EXPECT_EQ(unread_from(rows, "did:dht:c"), 0u);
    // Three and not four: the unread row without a sender is left out even when no sender is
    // excluded.
    EXPECT_EQ(unread_outside(rows, {}), 3u);
    EXPECT_EQ(unread_outside(rows, {"did:dht:a"}), 1u);
    EXPECT_TRUE(kept(rows, "id3"));
    EXPECT_FALSE(kept(rows, "id9"));
    // An id stored as a number does not match the same digits as text.
    EXPECT_FALSE(kept({json{{"id", 3}}}, "3"));
}

TEST(MailKept, RanksThenNewestFirstWithTiesInTheOrderGiven) {
    std::vector<json> opened = {row(500, "did:dht:stranger"), row(100, "did:dht:friend"),
                                row(300, "did:dht:blocked"),  row(200, "did:dht:fan"),
                                row(400, std::nullopt),       row(300, "did:dht:friend2")};
    // A time that is no number does not drop the row; it sorts behind the dated ones of its rank.
    opened.push_back(json{{"at", "late"}, {"id", "odd"}, {"from", "did:dht:friend"}});
    opened.push_back(json{{"at", 300}, {"id", "tie"}, {"from", "did:dht:friend"}});
    // The sets are the blocked, the contacts and the followers, in that order. The blocked
    // sender's row leaves the list, and a row without a sender ranks as a stranger.
    const auto list = ranked(opened, {"did:dht:blocked"}, {"did:dht:friend", "did:dht:friend2"}, {"did:dht:fan"});
    std::vector<std::string> order;
    for (const json& m : list) order.push_back(m["id"].get<std::string>() + ":" + m["rank"].get<std::string>());
    // Rank goes before time: the contact's mail from 100 stands above the stranger's from 500.
    // Both id300 and tie are from 300 and keep the order they were given in.
    EXPECT_EQ(order, (std::vector<std::string>{"id300:contact", "tie:contact", "id100:contact", "odd:contact",
                                               "id200:follower", "id500:stranger", "id400:stranger"}));
}

TEST(MailKept, WaitingTimesAreUnreadMillisecondsInRowOrder) {
    const std::vector<json> rows = {row(300, "did:dht:a"), row(100, std::nullopt), row(200, "did:dht:a", true),
                                    row(250, "did:dht:blocked"), json{{"at", "x"}, {"id", "q"}}};
    // Seconds become milliseconds, so 300 gives 300000. The read row and the blocked sender's are
    // left out, but the one without a sender is timed, unlike in the counts above. A time that
    // can't be read gives 0 and keeps its place.
    EXPECT_EQ(waiting_times(rows, {"did:dht:blocked"}), (std::vector<std::uint64_t>{300000, 100000, 0}));
}

TEST(MailKept, OpeningSaysWhoSignedAndWhatCannotBeOpened) {
    const auto me = hail::SigningKey::generate();
    const auto them = hail::SigningKey::generate();
    const std::string them_did = "did:dht:" + them.address();
    auto signed_mail = hail::Mail::make(them_did, "did:dht:" + me.address(), "hello", 77).sign(them, std::nullopt);
    ASSERT_TRUE(signed_mail);
    const auto sealed = signed_mail->seal();
    ASSERT_TRUE(sealed);
    const std::string b64 = base64url_encode(*sealed);
    // Worked out from the sealed bytes, so the id can be had without opening the mail.
    const std::string id = hail::mail::sealed_id(*sealed);

    const json good = open_row(door_row(id, b64, them_did, 5), &me, 100);
    EXPECT_EQ(good["from"], them_did);
    EXPECT_EQ(good["sent_at"], 77);
    EXPECT_EQ(good["body"], "hello");
    // The sealed bytes are taken out of the row once it has been opened.
    EXPECT_FALSE(good.contains("bytes"));
    EXPECT_FALSE(good.contains("bad"));

    const json drained = open_row(drained_row(id, b64, "m2", 5), &me, 100);
    // A drained row names the mailbox it came through and no sender, so "from" is known only from
    // the signature inside.
    EXPECT_EQ(drained["from"], them_did);
    EXPECT_EQ(drained["via"], "m2");

    const json other = open_row(door_row(id, b64, "did:dht:someoneelse", 5), &me, 100);
    // The signature holds, but its signer is not the one noted at the door. The row is marked bad
    // and "from" names the signer.
    EXPECT_EQ(other["bad"], "signed by someone other than who left it");
    EXPECT_EQ(other["from"], them_did);

    // Opened with the sender's key, which the mail was not sealed to: the row says it is bad and
    // shows no body.
    const json wrong_key = open_row(door_row(id, b64, them_did, 5), &them, 100);
    EXPECT_TRUE(wrong_key.contains("bad"));
    EXPECT_FALSE(wrong_key.contains("body"));

    const json no_key = open_row(door_row(id, b64, them_did, 5), nullptr, 100);
    // With no key at hand the row is reported as still sealed, which is a different state from
    // bad.
    EXPECT_EQ(no_key["sealed"], true);
    EXPECT_FALSE(no_key.contains("body"));
    const json junk = open_row(door_row(id, "!!not base64", them_did, 5), &me, 100);
    // Bytes that can't be decoded are also reported as sealed, even though a key is given.
    EXPECT_EQ(junk["sealed"], true);
}

}  // namespace
}  // namespace tarnwick::daemon::mail::mail_reads_test
