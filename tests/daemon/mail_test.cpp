// Mail at the daemon over the real own rows of a live home: the signer and
// its budget, rows found by id, the mailbox setting, proofs and figures,
// mail taken at the door with its bounds, marks and the opened, ranked and
// timed views, and the drain of the person's mailboxes against a scripted
// mailbox on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <mutex>

#include "daemon/data_root.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/loops.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "opening_fixture.hpp"
#include "substrate/mail.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::mail_test {
namespace {

// Wall time in whole seconds. Kept rows carry their times in this unit, so a mail taken before the
// clock is moved has exactly this value in its `at` field.
constexpr std::uint64_t k_t0 = 1'700'000'000;

class MailTest : public testing::HomeTest {
protected:
    // Starting the home produces notices of its own. Reading told() empties it, so throwing away
    // the result here lets a test compare the next told() exactly with what its own calls caused.
    void SetUp() override {
        HomeTest::SetUp();
        at(k_t0);
        (void)live_home();
        (void)told();
    }
    // The clock takes milliseconds while the tests think in seconds, hence the factor: at(k_t0 +
    // 10) sets 1'700'000'010'000.
    void at(std::uint64_t secs) { clock.set_wall(secs * 1000); }
    // The prefix is eight characters long. DrainTest cuts exactly that many off the person's did
    // to get the path its mailbox serves.
    static std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

    // A mail from `from` to this person, signed with the sender's own key.
    std::string sealed_from(const hail::SigningKey& from, const std::string& body, std::uint64_t sent = k_t0) {
        // `sent` is the sender's own claim, carried inside the seal and unrelated to the time a
        // row is kept. What comes back is the raw sealed bytes in a string: the door takes them as
        // they are, while a drained row built by hand needs them in base64url first.
        auto signed_mail = hail::Mail::make(did_of(from), d->user_did(), body, sent).sign(from, std::nullopt);
        EXPECT_TRUE(signed_mail);
        auto sealed = signed_mail->seal();
        EXPECT_TRUE(sealed);
        return std::string(as_text(*sealed));
    }
    // Reads the whole kept prefix, whichever way a mail came in. Some tests look the same rows up
    // under the literal "me/mail/", so the constant and that text have to stay equal.
    std::vector<json> kept_rows() { return me_entries(*d, mail::k_kept_prefix); }
    // Keeps a door row from `from` without going through the door.
    void plant(const std::string& from, std::uint64_t when, const std::string& id) {
        // "AAAA" is valid base64url but no sealed mail, so planted rows suit tests that count or
        // time rows and not those that open them. The ASSERT leaves this helper alone; the calling
        // test runs on after a failure.
        ASSERT_TRUE(me_put(*d, mail::k_kept_prefix, id, mail::door_row(id, "AAAA", from, when)));
    }
};

// ---- signer, budget and lookup ----

TEST_F(MailTest, TheSignerCarriesADelegationOnlyWhenOneReads) {
    const MailSigner own = mail_signer(*d);
    ASSERT_TRUE(own.delegation);  // the fresh "mine" delegation from the seed
    // The delegation travels with the mail and takes room from the body, so the budget with it has
    // to be strictly smaller than the one without.
    EXPECT_EQ(mail_budget(*d), hail::mail::body_budget(own.signer.did, d->user_did(), own.delegation));
    EXPECT_LT(mail_budget(*d), hail::mail::body_budget(own.signer.did, d->user_did(), std::nullopt));

    const std::string account = hail::SigningKey::generate().address();
    // Two ways for a delegation to be unreadable: the first text fails at the decoding, the second
    // decodes to JSON that is no delegation. In both cases the signer keeps the stored text
    // unchanged, but the parsed delegation is empty and the budget is worked out as if there were
    // none.
    for (const std::string& text : {std::string("not base64url!"), base64url_encode(as_bytes("{\"not\":1}"))}) {
        ASSERT_TRUE(d->vault().become_device(as_bytes(account), as_bytes(text)));
        const MailSigner theirs = mail_signer(*d);
        EXPECT_EQ(theirs.signer.delegation, text);
        EXPECT_FALSE(theirs.delegation) << text;
        EXPECT_EQ(mail_budget(*d), hail::mail::body_budget(theirs.signer.did, d->user_did(), std::nullopt));
    }
}

// Two rows share the id "x1" to force a choice between them. The expected one is taken from
// me_entries instead of being written as n = 1, so the test holds whatever order the store gives
// its rows.
TEST_F(MailTest, LookupByIdTakesTheFirstTextMatchInRowOrder) {
    ASSERT_TRUE(me_put(*d, "me/outbox/", "a", json{{"id", "x1"}, {"n", 1}}));
    ASSERT_TRUE(me_put(*d, "me/outbox/", "b", json{{"id", "x1"}, {"n", 2}}));
    ASSERT_TRUE(me_put(*d, "me/outbox/", "c", json{{"id", 42}}));
    const auto first = mail_by_id(*d, "me/outbox/", "x1");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["n"], me_entries(*d, "me/outbox/")[0]["n"]);
    // The third row's id is the number 42. Asking for the text "42" must miss it, because ids are
    // compared as text without converting numbers.
    EXPECT_FALSE(mail_by_id(*d, "me/outbox/", "42"));
    // The same id under another prefix is not found: a lookup stays within the prefix it is given.
    EXPECT_FALSE(mail_by_id(*d, "me/mail/", "x1"));
}

// ---- mailboxes ----

TEST_F(MailTest, SlotsDefaultFromTheIdentityAndChangeOnlyWhenAllowed) {
    const auto defaults = mail::default_slots(d->user_did());
    EXPECT_EQ(mailbox_slots(*d), defaults);

    struct Case {
        std::vector<std::string> slots;
        std::string refusal;
    };
    // One list is too long and the other has a good entry beside an empty one. A single bad entry
    // refuses the whole list, so "m1" is not stored on its own.
    const Case refused[] = {
        {{"m1", "m2", "m3"}, "two mailboxes at most"},
        {{"m1", ""}, "a mailbox is a mirror's token (m1) or a host:port"},
    };
    for (const Case& c : refused) {
        const auto set = set_mailboxes(*d, c.slots);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message, c.refusal);
        EXPECT_EQ(mailbox_slots(*d), defaults);
        // Comparing the slots with the defaults would not notice a stored copy of those defaults,
        // so this checks that the setting itself is still unset.
        EXPECT_FALSE(d->keeper().mailboxes);
    }
    EXPECT_TRUE(told().empty());

    // An empty list and no list mean different things. The empty one is a stored choice of no
    // mailboxes; std::nullopt, further down, removes the choice and brings the identity's defaults
    // back.
    ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{}));
    EXPECT_TRUE(mailbox_slots(*d).empty());  // no mailboxes, not the defaults
    EXPECT_EQ(told(), std::vector<std::string>{"display"});
    ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{"m4", "127.0.0.1:9"}));
    EXPECT_EQ(mailbox_slots(*d), (std::vector<std::string>{"m4", "127.0.0.1:9"}));
    ASSERT_TRUE(set_mailboxes(*d, std::nullopt));
    EXPECT_EQ(mailbox_slots(*d), defaults);
}

TEST_F(MailTest, TheMirrorsAreTheReflectorsHostsInOrder) {
    // The fixture's own daemon has its reflectors set to none, so a second one is made with the
    // built-in list. The two side by side show the same slot token with and without a mirror
    // behind it.
    const auto product = make("product", Reaches{{}, k_builtin_reflectors});
    ASSERT_TRUE(product);
    const std::vector<std::string> hosts = {"m1.reflector.tarnwick.net", "m2.reflector.tarnwick.net",
                                            "m3.reflector.tarnwick.net", "m4.reflector.tarnwick.net"};
    EXPECT_EQ(mail::mirror_hosts(*product), hosts);
    EXPECT_EQ(mail::mailbox_url(*product, "m2"), "https://m2.reflector.tarnwick.net");
    EXPECT_EQ(mail::slot_host(*product, "m4"), "m4.reflector.tarnwick.net");
    const auto header = base64url_decode(mailbox_proof(*product, "m3"));
    ASSERT_TRUE(header);
    // With a mirror known, the audience is the mirror's full host name and not the short token
    // "m3".
    EXPECT_EQ(json::parse(as_text(*header))["audience"], "relay@m3.reflector.tarnwick.net");
    // Reflectors set to none: no mirror is reached, so nothing leaves for them.
    EXPECT_TRUE(mail::mirror_hosts(*d).empty());
    // A token needs a mirror list to become a URL, so here it gives nothing. A host:port names its
    // own target and works without one.
    EXPECT_FALSE(mail::mailbox_url(*d, "m1"));
    EXPECT_EQ(mail::mailbox_url(*d, "127.0.0.1:9"), "http://127.0.0.1:9");
}

TEST_F(MailTest, AProofNamesTheSlotsHostAndVerifiesAsThisDevice) {
    // The second slot lies in a range reserved for documentation. Nothing is sent to it: the test
    // builds proofs and checks them locally.
    ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{"m1", "192.0.2.7:7000"}));
    struct Case {
        std::string slot;
        std::string audience;
    };
    // This daemon has no mirrors, so "m1" has no host to resolve to and the audience falls back to
    // the token itself.
    const Case cases[] = {{"m1", "relay@m1"}, {"192.0.2.7:7000", "relay@192.0.2.7:7000"}};
    for (const Case& c : cases) {
        const std::string header = mailbox_proof(*d, c.slot);
        const auto bytes = base64url_decode(header);
        ASSERT_TRUE(bytes) << header;
        const json body = json::parse(as_text(*bytes));
        EXPECT_EQ(body["audience"], c.audience);
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        // json keeps its keys sorted, so this one comparison pins the exact set of fields: an
        // extra or missing one fails, whatever order they were written in.
        EXPECT_EQ(keys, (std::vector<std::string>{"audience", "delegation", "did", "nonce", "proof"}));
        const auto delegation = hail::SignedDelegation::from_base64url(body["delegation"].get<std::string>());
        ASSERT_TRUE(delegation);
        EXPECT_TRUE(hail::person::verify_proof(body["did"].get<std::string>(), c.audience,
                                               body["nonce"].get<std::string>(), body["proof"].get<std::string>(),
                                               *delegation, k_t0));
        // The same proof checked against another audience must fail. That ties a proof to one
        // mailbox, so whoever receives it cannot present it elsewhere.
        EXPECT_FALSE(hail::person::verify_proof(body["did"].get<std::string>(), "relay@elsewhere",
                                                body["nonce"].get<std::string>(),
                                                body["proof"].get<std::string>(), *delegation, k_t0));
        EXPECT_NE(mailbox_proof(*d, c.slot), header);  // a fresh nonce each time
    }
}

TEST_F(MailTest, TheOwnersViewAndSeenKeepEverythingButTheWarnings) {
    {
        const ordered_json view = mailbox_stats(*d);
        // The view is an ordered_json and is compared as text, so the order of its keys counts as
        // well: budget, mirrors, slots.
        EXPECT_EQ(to_compact(view), to_compact(ordered_json{{"budget", mail_budget(*d)},
                                                            {"mirrors", json::object()},
                                                            {"slots", mailbox_slots(*d)}}));
    }
    // One listing is merged as if read at second 50, with refusals and a full mark among its
    // figures. After mailbox_seen the refusals and the mark are gone, while `at` 50 and `held` 4
    // stay; the limits the listing did not give show as null.
    ASSERT_TRUE(change_stats(*d, [](json& stats) {
        mail::merge_listing(stats, "m1",
                            json{{"refused_full", 2}, {"refused_sender", 3}, {"full_since", 9}, {"held", 4}}, 50);
    }));
    ASSERT_TRUE(mailbox_seen(*d));
    EXPECT_EQ(told(), std::vector<std::string>{"mailbox"});
    const ordered_json view = mailbox_stats(*d);
    EXPECT_EQ(to_compact(view["mirrors"]),
              R"({"m1":{"at":50,"cap":null,"held":4,"keep_secs":null,"per_sender":null}})");
    {
        // This write goes straight to the vault, past the daemon's own calls, so the test has to
        // take the vault lock itself. The inner scope lets go of it before the view is read.
        std::lock_guard lock(d->vault_lock());
        ASSERT_TRUE(d->vault().put("mail/stats", as_bytes("{broken")));
    }
    EXPECT_EQ(mailbox_stats(*d)["mirrors"], json::object());
    ASSERT_TRUE(mailbox_seen(*d));  // an unreadable record counts as empty
}

// ---- the door ----

TEST_F(MailTest, TheDoorChecksSizeAndCallerBeforeAnythingIsKept) {
    const std::string sender = did_of(hail::SigningKey::generate());
    struct Case {
        std::string caller;
        std::size_t size;
        std::uint16_t status;
        std::string sentence;
    };
    // The size bounds include both ends: 64 and 4096 bytes pass, 63 and 4097 do not. An empty mail
    // gets the same sentence as one that is too long. The did prefix alone is not enough for a
    // caller either; the part after it must be a key.
    const Case cases[] = {
        {sender, 63, 413, "a message is at most 4 KB"},
        {sender, 0, 413, "a message is at most 4 KB"},
        {sender, 4097, 413, "a message is at most 4 KB"},
        {sender, 1 << 20, 413, "a message is at most 4 KB"},
        {"bob", 100, 401, "say who you are"},
        {"did:dht:notakey", 100, 401, "say who you are"},
        {sender, 64, 200, ""},
        {sender + "#" + hail::SigningKey::generate().address(), 4096, 200, ""},
    };
    for (const Case& c : cases) {
        // Filler is enough because the door keeps the bytes without opening them. The two accepted
        // mails differ in length, so their ids differ and they become two rows.
        const std::string sealed(c.size, 'q');
        const MailTaken taken = take_mail_at_door(*d, c.caller, sealed);
        EXPECT_EQ(taken.status, c.status) << c.caller << " " << c.size;
        EXPECT_EQ(taken.message, c.status == 200 ? hail::mail::sealed_id(as_bytes(sealed)) : c.sentence);
    }
    // Both kept under the sender's person, the device part dropped.
    const auto rows = kept_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const json& row : rows) {
        EXPECT_EQ(row["from"], sender);
        EXPECT_EQ(row["via"], "door");
        EXPECT_EQ(row["at"], k_t0);
    }
}

// A mail's id is worked out from its sealed bytes, so a sender who tries again after a lost answer
// gets the same id and status. The second call adds no row and sends no notice, which the empty
// told() at the end shows.
TEST_F(MailTest, TheSameMailTwiceIsOneRowAndBothAnswersNameIt) {
    const auto key = hail::SigningKey::generate();
    const std::string sealed = sealed_from(key, "once");
    const MailTaken first = take_mail_at_door(*d, did_of(key), sealed);
    EXPECT_EQ(told(), std::vector<std::string>{"mail"});
    const MailTaken again = take_mail_at_door(*d, did_of(key), sealed);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(first.message, again.message);
    EXPECT_EQ(kept_rows().size(), 1u);
    EXPECT_TRUE(told().empty());
}

TEST_F(MailTest, TwentyUnreadFromOneSenderThenRefusedUntilOneIsRead) {
    const auto key = hail::SigningKey::generate();
    std::vector<std::string> ids;
    // Fills the sender's share exactly. Different bodies make different mails; repeats would fall
    // together into one row and not use up the share.
    for (std::size_t i = 0; i < mail::k_unread_per_sender; ++i) {
        const MailTaken taken = take_mail_at_door(*d, did_of(key), sealed_from(key, "n" + std::to_string(i)));
        ASSERT_EQ(taken.status, 200) << i;
        ids.push_back(taken.message);
    }
    const MailTaken over = take_mail_at_door(*d, did_of(key), sealed_from(key, "one more"));
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.message, "they have as much unread mail from you as a door keeps");
    // Another sender is not held up, nor is a drained mail counted.
    const auto other = hail::SigningKey::generate();
    EXPECT_EQ(take_mail_at_door(*d, did_of(other), sealed_from(other, "hi")).status, 200);
    // Marking a mail read frees one place without removing its row. The next mail takes that
    // place, so the one after it is refused again.
    ASSERT_TRUE(flag_mail(*d, ids[3], "read", true));
    EXPECT_EQ(take_mail_at_door(*d, did_of(key), sealed_from(key, "now")).status, 200);
    EXPECT_EQ(take_mail_at_door(*d, did_of(key), sealed_from(key, "and not")).status, 429);
    // The rows add up to the full share, the other sender's mail and the one let in after the
    // reading: with twenty to a sender that is 20 + 1 + 1 = 22. Refused mails leave no row.
    EXPECT_EQ(kept_rows().size(), mail::k_unread_per_sender + 2);
}

TEST_F(MailTest, TwoHundredUnreadFromOutsideTheBookInAllThenOnlyContactsGetIn) {
    const auto contact = hail::SigningKey::generate();
    ASSERT_TRUE(set_book(*d, did_of(contact), "Ann"));
    // Planted rows of many strangers, a contact's, a read one and a drained one.
    for (std::size_t i = 0; i + 1 < mail::k_unread_outside_book; ++i)
        plant(did_of(hail::SigningKey::generate()), k_t0, "s" + std::to_string(i));
    // A mail from someone in the book does not use up the share for outsiders. If it did, the
    // 200th mail below would be refused.
    plant(did_of(contact), k_t0, "c0");
    // Two more rows that must not count: this one has a read time, and the drained one has no
    // `from`, since its sender is not known until the seal is opened.
    ASSERT_TRUE(me_put(*d, mail::k_kept_prefix, "r0",
                       json{{"at", 1}, {"from", did_of(hail::SigningKey::generate())}, {"id", "r0"}, {"read", 5}}));
    ASSERT_TRUE(me_put(*d, mail::k_kept_prefix, "d0", mail::drained_row("d0", "AAAA", "m1", 1)));

    // The loop planted 199 strangers' mails, so this one fills the share and the next stranger is
    // turned away, although neither has any other unread mail here.
    const auto last = hail::SigningKey::generate();
    EXPECT_EQ(take_mail_at_door(*d, did_of(last), sealed_from(last, "the 200th")).status, 200);
    const auto past = hail::SigningKey::generate();
    const MailTaken refused = take_mail_at_door(*d, did_of(past), sealed_from(past, "the 201st"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.message, "they have as much unread mail from you as a door keeps");
    EXPECT_EQ(take_mail_at_door(*d, did_of(contact), sealed_from(contact, "still")).status, 200);
    // The sum is 199 planted strangers, the contact's, the read and the drained row, then the
    // 200th mail and the contact's second: 199 + 3 + 2 = 204.
    EXPECT_EQ(kept_rows().size(), mail::k_unread_outside_book + 4);
}

TEST_F(MailTest, ABlockedSenderIsAnsweredAsIfKeptAndNothingIsKept) {
    const auto key = hail::SigningKey::generate();
    ASSERT_TRUE(block(*d, did_of(key)));
    (void)told();
    const std::string sealed = sealed_from(key, "let me in");
    // The caller names a device after the "#", while the block is on the person. The answer is the
    // usual 200 with the mail's real id, so a sender cannot tell from it that they are blocked.
    const MailTaken taken = take_mail_at_door(*d, did_of(key) + "#" + key.address(), sealed);
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.message, hail::mail::sealed_id(as_bytes(sealed)));
    EXPECT_TRUE(kept_rows().empty());
    EXPECT_TRUE(told().empty());
    EXPECT_TRUE(mail_list(*d).empty());
}

// ---- views ----

TEST_F(MailTest, TheInboxOpensRanksAndOrdersTheKeptMail) {
    const auto friend_key = hail::SigningKey::generate();
    const auto fan = hail::SigningKey::generate();
    const auto stranger = hail::SigningKey::generate();
    ASSERT_TRUE(set_book(*d, did_of(friend_key), "Ann"));
    (void)followed_by(*d, did_of(fan));
    // The clock moves between deliveries because the views sort by the time a mail was kept. The
    // claimed sending times 5 to 9 are there to show that they play no part in the order.
    at(k_t0 + 10);
    ASSERT_EQ(take_mail_at_door(*d, did_of(friend_key), sealed_from(friend_key, "old friend", 5)).status, 200);
    at(k_t0 + 20);
    ASSERT_EQ(take_mail_at_door(*d, did_of(stranger), sealed_from(stranger, "new stranger", 6)).status, 200);
    at(k_t0 + 30);
    ASSERT_EQ(take_mail_at_door(*d, did_of(fan), sealed_from(fan, "a fan", 7)).status, 200);
    // Drained: no `from`, learned from the seal.
    const std::string drained = sealed_from(friend_key, "via a mailbox", 8);
    const std::string drained_id = hail::mail::sealed_id(as_bytes(drained));
    // Goes in last but with the time k_t0 + 25, so by time it falls between the stranger's mail at
    // +20 and the fan's at +30. The bytes are base64url here, as a row holds them.
    ASSERT_TRUE(me_put(*d, mail::k_kept_prefix, drained_id,
                       mail::drained_row(drained_id, base64url_encode(as_bytes(drained)), "m2", k_t0 + 25)));
    // Left by one person, signed by another.
    const auto liar = hail::SigningKey::generate();
    ASSERT_EQ(take_mail_at_door(*d, did_of(liar), sealed_from(stranger, "forged", 9)).status, 200);

    const std::vector<json> opened = mail_opened(*d);
    ASSERT_EQ(opened.size(), 5u);
    EXPECT_EQ(opened[0]["body"], "a fan");  // kept at k_t0 + 30 too, but first: row order breaks the tie
    EXPECT_EQ(opened[1]["body"], "forged");
    // The liar handed in a mail the stranger had signed. It stays visible with a warning, and
    // `from` gives the signer read from the seal in place of the one who left it.
    EXPECT_EQ(opened[1]["bad"], "signed by someone other than who left it");
    EXPECT_EQ(opened[1]["from"], did_of(stranger));

    std::vector<std::string> order;
    // Rank comes first, contact before follower before stranger, and within a rank the newest kept
    // mail leads. So the contact's +25 and +10 stand above the fan's +30, and the forged mail at
    // +30 above the stranger's at +20. The sealed bytes are left out of this view.
    for (const json& m : mail_list(*d)) {
        EXPECT_FALSE(m.contains("bytes"));
        order.push_back(m["rank"].get<std::string>() + ":" + m["body"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"contact:via a mailbox", "contact:old friend", "follower:a fan",
                                               "stranger:forged", "stranger:new stranger"})) ;
    const auto list = mail_list(*d);
    EXPECT_EQ(list[0]["sent_at"], 8);
    EXPECT_EQ(list[0]["via"], "m2");

    // Marks: read twice keeps the later time; unmarking removes it.
    const std::string id = list[1]["id"].get<std::string>();
    ASSERT_TRUE(flag_mail(*d, id, "read", true));
    // Without moving the clock both marks would carry the same time, and the test could not tell
    // whether the second one replaced the first.
    at(k_t0 + 99);
    ASSERT_TRUE(flag_mail(*d, id, "read", true));
    ASSERT_TRUE(flag_mail(*d, id, "starred", true));
    EXPECT_EQ((*mail_by_id(*d, "me/mail/", id))["read"], k_t0 + 99);
    ASSERT_TRUE(flag_mail(*d, id, "read", false));
    EXPECT_FALSE(mail_by_id(*d, "me/mail/", id)->contains("read"));
    // Marks are separate fields, so taking `read` away must leave `starred` and its time alone.
    EXPECT_EQ((*mail_by_id(*d, "me/mail/", id))["starred"], k_t0 + 99);
    const auto missing = flag_mail(*d, "nope", "read", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no such mail");

    // Blocking the signer of a drained mail clears it too: it is opened to learn who sent it.
    ASSERT_TRUE(block(*d, did_of(friend_key)));
    EXPECT_FALSE(mail_by_id(*d, "me/mail/", drained_id));
    // Two of the five rows go, the drained mail and the one the friend left at the door.
    EXPECT_EQ(kept_rows().size(), 3u);
    // Who left a mail counts as much as who signed it.
    ASSERT_TRUE(block(*d, did_of(liar)));
    // The forged mail goes although the liar did not sign it. The stranger's own mail stays until
    // the stranger is blocked too, which leaves just the fan's.
    EXPECT_EQ(kept_rows().size(), 2u);
    ASSERT_TRUE(block(*d, did_of(stranger)));
    ASSERT_EQ(kept_rows().size(), 1u);
    EXPECT_EQ(kept_rows()[0]["from"], did_of(fan));
}

TEST_F(MailTest, WaitingGivesUnreadTimesInRowOrderAndLeavesBlockedOut) {
    const std::string a = did_of(hail::SigningKey::generate());
    const std::string blocked_one = did_of(hail::SigningKey::generate());
    plant(a, 100, "w1");
    plant(a, 200, "w2");
    plant(a, 300, "w3");
    plant(blocked_one, 400, "w4");
    // Rows hold seconds and this view gives milliseconds, so 100 becomes 100000. The times come in
    // row order and are not sorted by age.
    EXPECT_EQ(mail_waiting(*d), (std::vector<std::uint64_t>{100000, 200000, 300000, 400000}));
    // The block row is written by hand because block() would also delete the sender's mail. This
    // way w4 is still kept, and its absence from the result comes from the filter in mail_waiting.
    ASSERT_TRUE(me_put(*d, k_block_prefix, blocked_one, json{{"at", 1}, {"did", blocked_one}}));
    ASSERT_TRUE(flag_mail(*d, "w2", "read", true));
    EXPECT_EQ(mail_waiting(*d), (std::vector<std::uint64_t>{100000, 300000}));
}

TEST_F(MailTest, WithoutTheSeedEveryMailStaysSealed) {
    const auto key = hail::SigningKey::generate();
    ASSERT_EQ(take_mail_at_door(*d, did_of(key), sealed_from(key, "secret")).status, 200);
    // Turning the vault into a plain device takes away the seed that opens the person's mail. The
    // row is still listed, marked as sealed, with neither a body nor the raw bytes in the view.
    ASSERT_TRUE(d->vault().become_device(as_bytes(hail::SigningKey::generate().address()), as_bytes("x")));
    const auto opened = mail_opened(*d);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["sealed"], true);
    EXPECT_FALSE(opened[0].contains("body"));
    EXPECT_FALSE(opened[0].contains("bytes"));
}

// ---- draining ----

testing::RelayReply reply(int status, std::string body) {
    testing::RelayReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// A mailbox on loopback that holds mails by id and answers its listing
// with `figures` and the ids it holds; a hook may act while it lists.
class DrainTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        // Takes the port from the end of the test server's URL. Written as host:port, the slot
        // leads to plain http on loopback and needs no mirror.
        slot = "127.0.0.1:" + box.url().substr(box.url().rfind(':') + 1);
        ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{slot}));
        person = d->user_did().substr(8);
        box.script([this](const testing::RelayRequest& r) -> std::optional<testing::RelayReply> {
            // Requests are served while the test goes on, so the script takes the same mutex as
            // hold() before it touches what the mailbox contains.
            std::lock_guard lock(mutex);
            const std::string base = "/m/" + person;
            if (r.method == "GET" && r.path == base) {
                // Runs with the mutex held. The mutex is not recursive, so a hook that called
                // hold() would block for good.
                if (while_listing) while_listing();
                if (listing_reply) return *listing_reply;
                json answer = figures;
                // The list comes into being with the first push_back. With nothing to list, the
                // answer has no "messages" field at all, and a drain has to accept that as a
                // listing.
                for (const auto& [id, bytes] : held) answer["messages"].push_back(json{{"id", id}});
                for (const std::string& id : listed_only) answer["messages"].push_back(json{{"id", id}});
                return reply(200, to_compact(answer));
            }
            if (!r.path.starts_with(base + "/")) return reply(404, "");
            const std::string id = r.path.substr(base.size() + 1);
            // erase gives the number of entries removed, so deleting an id that is not held
            // answers 404.
            if (r.method == "DELETE") return reply(held.erase(id) ? 200 : 404, "");
            const auto found = held.find(id);
            if (found == held.end()) return reply(404, "");
            return reply(200, found->second);
        });
        (void)told();
    }
    // A fresh mail held under its sealed id.
    std::string hold(const std::string& body) {
        const auto key = hail::SigningKey::generate();
        const std::string sealed = sealed_from(key, body);
        const std::string id = hail::mail::sealed_id(as_bytes(sealed));
        // Sealing is done before the lock is taken, which leaves it guarding nothing but the
        // change to the map.
        std::lock_guard lock(mutex);
        held[id] = sealed;
        return id;
    }
    // "METHOD path-after-the-person" of each request the box got.
    std::vector<std::string> asked() const {
        // The server's record of requests grows over the whole test and is not cleared between
        // passes, so counts after a second drain include the first one's.
        std::vector<std::string> out;
        for (const auto& r : box.requests()) {
            const std::string base = "/m/" + person;
            out.push_back(r.method + " " + (r.path.starts_with(base) ? r.path.substr(base.size()) : r.path));
        }
        return out;
    }
    json stats() { return mailbox_stats(*d)["mirrors"]; }

    std::string slot;
    std::string person;
    std::mutex mutex;
    json figures = json::object();
    std::map<std::string, std::string> held;
    // Ids the listing names but the mailbox does not hold: fetching one gives 404. Ids of a bad
    // shape go here too, as the script does not check them.
    std::vector<std::string> listed_only;
    std::optional<testing::RelayReply> listing_reply;
    std::function<void()> while_listing;
    // Last, so that it stops serving before what its script reads is gone:
    // a drain the daemon started may still be asking when a test ends.
    testing::TestRelay box;
};

TEST_F(DrainTest, NewMailIsKeptThenDeletedAndKeptMailIsOnlyDeleted) {
    const std::string fresh = hold("from a mailbox");
    const std::string known = hold("left at the door too");
    // The same bytes left at the door give the same id, so the drain finds this mail already kept
    // and has no need to fetch it.
    ASSERT_EQ(take_mail_at_door(*d, did_of(hail::SigningKey::generate()), held[known]).status, 200);
    (void)told();
    figures = json{{"refused_full", 2}, {"held", 2}, {"cap", 100}};
    drain_mail(*d);

    // The search looks for these two side by side: the delete must follow its own fetch. Deleting
    // first could lose the mail if keeping it failed.
    const std::vector<std::string> want_fresh = {"GET /" + fresh, "DELETE /" + fresh};
    const auto got = asked();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "GET ");
    EXPECT_EQ(std::count(got.begin(), got.end(), "GET /" + known), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "DELETE /" + known), 1);
    EXPECT_NE(std::search(got.begin(), got.end(), want_fresh.begin(), want_fresh.end()), got.end());
    // The listing, a fetch and a delete for the new mail, and a lone delete for the known one.
    EXPECT_EQ(got.size(), 4u);
    for (const auto& r : box.requests()) {
        const auto proof = base64url_decode(r.headers.at("x-tarnwick-proof"));
        ASSERT_TRUE(proof);
        EXPECT_EQ(json::parse(as_text(*proof))["audience"], "relay@" + slot);
    }
    const auto row = mail_by_id(*d, "me/mail/", fresh);
    ASSERT_TRUE(row);
    // The bytes are copied from the row under test, so this line checks the other fields. That the
    // bytes are the right ones shows further down, where the mail opens to its body.
    EXPECT_EQ(to_compact(*row), to_compact(mail::drained_row(fresh, (*row)["bytes"].get<std::string>(), slot, k_t0)));
    const auto list = mail_list(*d);
    const auto opened = std::ranges::find_if(list, [&](const json& m) { return m["id"] == fresh; });
    ASSERT_NE(opened, list.end());
    EXPECT_EQ(opened->value("body", ""), "from a mailbox");
    EXPECT_TRUE(held.empty());
    // One notice for the mail that was kept and one for the mailbox figures. A pass that keeps
    // nothing gives the second alone.
    EXPECT_EQ(told(), (std::vector<std::string>{"mail", "mailbox"}));
    EXPECT_EQ(stats()[slot]["missed_full"], 2);
    EXPECT_EQ(stats()[slot]["held"], 2);
    EXPECT_EQ(stats()[slot]["at"], k_t0);
}

TEST_F(DrainTest, WhatFailsStaysInTheMailboxAndNothingUnsafeIsAsked) {
    const std::string swapped = hold("swapped");
    // Has the shape of a real id, so it gets past the check on ids and is asked for. It is not
    // held, and the fetch ends in a 404.
    const std::string missing_id = std::string(26, 'y');
    const std::string huge_id = std::string(26, 'b');
    const std::string tiny_id = std::string(26, 'n');
    {
        std::lock_guard lock(mutex);
        held[swapped] = sealed_from(hail::SigningKey::generate(), "other bytes");  // hashes to another id
        // One byte over the largest sealed mail, so the fetch has to fail on its size.
        held[huge_id] = std::string(hail::mail::k_max_sealed + 1, 'x');
        held[tiny_id] = "short";
        listed_only = {missing_id, "../../secret", "a/b", "..", std::string(26, 'y') + "/x"};
    }
    drain_mail(*d);
    EXPECT_TRUE(kept_rows().empty());
    const auto got = asked();
    for (const std::string& line : got) {
        EXPECT_EQ(line.find(".."), std::string::npos) << line;
        // A delete would destroy a mail that was not kept, so after any of these failures the
        // mailbox must hold on to its copy.
        EXPECT_FALSE(line.starts_with("DELETE")) << line;
    }
    // The fetches are for the swapped, missing, huge and tiny ids. The four ids with dots or
    // slashes are dropped before a path is built from them.
    EXPECT_EQ(got.size(), 5u);  // the listing and four fetches
    EXPECT_EQ(told(), std::vector<std::string>{"mailbox"});
    // The next pass tries them again.
    drain_mail(*d);
    EXPECT_EQ(asked().size(), 10u);
}

TEST_F(DrainTest, ABadListingRecordsNothingAndAStrangeOneStillCounts) {
    struct Case {
        testing::RelayReply reply;
        bool counted;
    };
    // The first four give no usable listing: an error status (even with valid JSON), an error
    // without a body, broken JSON, and a body one byte over the limit. The last two are readable
    // objects whose messages are missing or no list, so their figures still count.
    const Case cases[] = {
        {reply(500, "{}"), false},
        {reply(507, ""), false},
        {reply(200, "{junk"), false},
        {reply(200, std::string(mail::k_listing_max + 1, ' ')), false},
        {reply(200, R"({"messages":"nope","refused_full":1})"), true},
        {reply(200, R"({"refused_full":1})"), true},
    };
    std::uint64_t missed = 0;
    for (const Case& c : cases) {
        listing_reply = c.reply;
        drain_mail(*d);
        if (c.counted) ++missed;
        EXPECT_EQ(told(), c.counted ? std::vector<std::string>{"mailbox"} : std::vector<std::string>{})
            << c.reply.status << " " << c.reply.body.substr(0, 40);
        // Each counted answer reports one refusal, so the total stays 0 through the first four
        // cases, then goes to 1 and 2. The defaults cover the time before the slot has a record.
        EXPECT_EQ(stats().value(slot, json::object()).value("missed_full", std::uint64_t{0}), missed);
    }
}

TEST_F(DrainTest, AnAcknowledgementDuringAPassIsNotUndone) {
    figures = json{{"refused_full", 2}, {"full_since", 100}};
    drain_mail(*d);
    EXPECT_EQ(stats()[slot]["missed_full"], 2);
    // The owner acknowledges while the next listing is on its way.
    figures = json{{"refused_full", 1}, {"full_since", 200}};
    // Clears the record after the pass has begun and before it has the answer. The pass must add
    // its figures to the record as it stands afterwards: 0 + 1 = 1. Merging into a copy read at
    // the start would give 2 + 1 = 3 and bring back what the owner had acknowledged.
    while_listing = [this] { EXPECT_TRUE(mailbox_seen(*d)); };
    drain_mail(*d);
    EXPECT_EQ(stats()[slot]["missed_full"], 1);
    EXPECT_EQ(stats()[slot]["full_since"], 200);
    // Without the hook nothing is cleared, so the third listing adds to the second: 1 + 1 = 2.
    while_listing = nullptr;
    drain_mail(*d);
    EXPECT_EQ(stats()[slot]["missed_full"], 2);
    EXPECT_EQ(stats()[slot]["full_since"], 200);  // never replaced once set
}

TEST_F(DrainTest, NoMailboxesMeansNoRequestAndTheMailPassDrains) {
    ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{}));
    (void)told();
    drain_mail(*d);
    EXPECT_TRUE(box.requests().empty());
    EXPECT_TRUE(told().empty());
    ASSERT_TRUE(set_mailboxes(*d, std::vector<std::string>{slot}));
    const std::string id = hold("by the pass");
    // The row is looked for as soon as this returns, without waiting, so the pass has to finish
    // its draining before it comes back.
    ASSERT_TRUE(mail_tick_at(*d, k_t0));
    EXPECT_TRUE(mail_by_id(*d, "me/mail/", id));
}

TEST_F(DrainTest, TheRequestGivesErrorStatusesAsAnswersAndBoundsTheBody) {
    const std::string url = "http://" + slot + "/m/" + person;
    listing_reply = reply(507, "full up");
    const auto full = mail::http("GET", url, std::nullopt, std::nullopt, 1024);
    ASSERT_TRUE(full) << full.error().message;
    // An error status still counts as an answer, so the caller can tell a full mailbox from an
    // unreachable one. Its body is dropped.
    EXPECT_EQ(full->status, 507);
    EXPECT_EQ(full->body, "");
    // The limit is inclusive: 1024 bytes come through whole, while 1025 fail the request instead
    // of being cut short.
    listing_reply = reply(200, std::string(1025, 'x'));
    EXPECT_FALSE(mail::http("GET", url, std::nullopt, std::nullopt, 1024));
    listing_reply = reply(200, std::string(1024, 'x'));
    EXPECT_EQ(mail::http("GET", url, std::nullopt, std::nullopt, 1024)->body.size(), 1024u);
    // The third argument travels as the proof header and the fourth as the body. The script does
    // not serve this path and answers 404, which is an answer like any other, so the call still
    // succeeds.
    ASSERT_TRUE(mail::http("POST", "http://" + slot + "/m/x", std::string("proof"), std::string("{\"mail\":1}"), 1024));
    const auto posted = box.requests().back();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.body, "{\"mail\":1}");
    EXPECT_EQ(posted.headers.at("x-tarnwick-proof"), "proof");
    // Nothing is expected to listen on port 1, so there is no answer at all, and that is an error
    // and not a status.
    EXPECT_FALSE(mail::http("DELETE", "http://127.0.0.1:1/m", std::nullopt, std::nullopt, 1024));
}

TEST_F(DrainTest, AWakeStartsAPassOnTheRuntime) {
    const std::string id = hold("after a wake");
    drain_mail_soon(*d);  // not on a runtime thread: nothing
    EXPECT_TRUE(box.requests().empty());
    // Posting puts the call on a runtime thread, where it can start a pass. That pass runs in the
    // background, so the test polls for the row; the sixty seconds are an upper bound for slow
    // machines, not a wait that is served in full.
    runtime.post([this] { drain_mail_soon(*d); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mail_by_id(*d, "me/mail/", id) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(mail_by_id(*d, "me/mail/", id));
}

TEST_F(MailTest, AStrangersRecordReachesOnlyPublicHostsOutsideTestMode) {
    const auto product = make("product", Reaches{{}, k_builtin_reflectors});
    ASSERT_TRUE(product);
    struct Case {
        std::string slot;
        std::optional<std::string> url;
    };
    // These slots come from someone else's record, so they must not steer requests into this
    // machine or its network. Loopback, private, link-local and unspecified hosts give no URL in
    // IPv4, nor do loopback and unique local ones in IPv6, the name localhost, or a slot without a
    // host. Public ones are reached over https.
    const Case cases[] = {
        {"m1", "https://m1.reflector.tarnwick.net"},
        {"93.184.216.34:443", "https://93.184.216.34:443"},
        {"[2606:4700::1111]:443", "https://[2606:4700::1111]:443"},
        {"127.0.0.1:9", std::nullopt},
        {"localhost:8080", std::nullopt},
        {"10.0.0.1:80", std::nullopt},
        {"192.168.1.5:7000", std::nullopt},
        {"169.254.169.254:80", std::nullopt},
        {"[::1]:8080", std::nullopt},
        {"[fd00::1]:8080", std::nullopt},
        {"0.0.0.0:80", std::nullopt},
        {"", std::nullopt},
        {":80", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mail::others_mailbox_url(*product, c.slot), c.url) << c.slot;
    // The same daemon gives another result once the variable is set, so the mode is read at the
    // call and not when the daemon is made. The variable is put back when this object goes out of
    // scope.
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    EXPECT_EQ(mail::others_mailbox_url(*product, "127.0.0.1:9"), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tarnwick::daemon::mail_test
