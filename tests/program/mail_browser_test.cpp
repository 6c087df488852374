// The room's Mail page in headless Chromium against the real program, its
// rows put on the stopped profile by the daemon's own writers: the inbox by
// rank with its marks, a mail opened and the ones that cannot be trusted or
// opened shown plainly, a mail written from the book with the bytes left
// counted, the sent list's states and reasons with send again and remove,
// and the mailboxes chosen and their warnings seen; each change read back
// from the API. A screenshot of each panel is kept under the build folder.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "chromium.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::mail_browser_test {
namespace {

namespace fs = std::filesystem;

// The address behind its did:dht: prefix, the form in which the rows, the book and the page's
// answers name a person, so the checks below compare whole strings.
std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

class MailPage : public HomesProgram {
protected:
    // The base is set up first because TearDown still runs after a skip. Skipping here keeps the
    // test body from running, so no profile is made where the browser is missing.
    void SetUp() override {
        HomesProgram::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
    Home home;
};

// The page script does everything in one run and hands back one JSON result. The texts in it were
// taken along the way, while its `api` part is what the actions left, so a row can be shown early
// on and be gone at the end.
TEST_F(MailPage, PanelsActAndShowWhatCannotBeOpened) {
    a.name = "A";
    ASSERT_NO_FATAL_FAILURE(make(a, home));
    const hail::SigningKey bo = hail::SigningKey::generate();
    const hail::SigningKey cy = hail::SigningKey::generate();
    const hail::SigningKey stranger = hail::SigningKey::generate();
    // Handed to the page script as its last argument, so that script and checks name the same
    // rows. `me` and `budget` are added once there is a daemon to ask.
    json facts = {{"bo", did_of(bo)}, {"cy", did_of(cy)}, {"good", "good-mail"}, {"bad", "bad-mail"},
                  {"sealed", "sealed-mail"}, {"delivered", "sent-delivered"}, {"undelivered", "sent-undelivered"}};
    std::string warned;
    // An ASSERT in here leaves only the lambda it stands in, `keep` and `sent` included; the
    // failure is still recorded.
    on_side(a, [&](daemon::Daemon& d) {
        facts["me"] = d.user_did();
        facts["budget"] = daemon::mail_budget(d);
        ASSERT_TRUE(daemon::set_book(d, did_of(bo), "Bo"));
        ASSERT_TRUE(daemon::set_book(d, did_of(cy), "Cy"));
        // One reading for all rows, so that their order rests on the offsets alone. By age the
        // inbox would run sealed-mail (30 s), bad-mail (60 s), good-mail (600 s); the contact's
        // rank lifts the oldest to the top.
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        // Signs as `from`, then seals for `to`. `at` is the time inside the mail, apart from the
        // row's own: good-mail is written at now - 700 and kept at now - 600.
        const auto sealed_to = [](const hail::SigningKey& from, const std::string& to, const std::string& body,
                                  std::uint64_t at) {
            auto signed_mail = hail::Mail::make(did_of(from), to, body, at).sign(from, std::nullopt);
            EXPECT_TRUE(signed_mail);
            auto bytes = signed_mail->seal();
            EXPECT_TRUE(bytes);
            return base64url_encode(bytes.value_or(Bytes{}));
        };
        // A row as a door keeps it, with the sender named. It has neither `read` nor `starred`, so
        // a mark found at the end was put there by the page.
        const auto keep = [&](const std::string& id, const hail::SigningKey& from, std::uint64_t at,
                              const std::string& bytes) {
            ASSERT_TRUE(daemon::me_put(d, daemon::mail::k_kept_prefix, id,
                                       json{{"at", at}, {"bytes", bytes}, {"from", did_of(from)}, {"id", id},
                                            {"via", "door"}}));
        };
        keep("good-mail", bo, now - 600, sealed_to(bo, d.user_did(), "Hello from Bo\nSecond line", now - 700));
        // Properly signed, but sealed for Cy while it lies in A's inbox, so A's key cannot open
        // it.
        keep("bad-mail", stranger, now - 60, sealed_to(stranger, did_of(cy), "not for you", now - 60));
        // Asterisks and spaces are outside the base64url alphabet, so this row yields no sealed
        // bytes. The page words it differently from bad-mail, which decodes but does not open.
        keep("sealed-mail", stranger, now - 30, "**not base64url**");
        // `update` adds the keys of `extra` and replaces those already there, so a caller gives
        // just what sets its row apart.
        const auto sent = [&](const std::string& id, const json& extra) {
            json row{{"at", now - 3600}, {"body", "About " + id}, {"bytes", "AAAA"}, {"id", id},
                     {"mirrors", json::object()}, {"step", "direct"}, {"to", did_of(bo)}};
            row.update(extra);
            ASSERT_TRUE(daemon::me_put(d, daemon::mail::k_outbox_prefix, id, row));
        };
        sent("sent-delivered", json{{"state", "delivered"}, {"delivered_at", now - 3000}});
        sent("sent-undelivered",
             json{{"state", "undelivered"}, {"why", "not delivered in ten days: their mailbox is full"}});
        // Read before the page chooses other mailboxes. The same name keys the stats below and the
        // last checks; `at(0)` throws if there is no slot.
        warned = daemon::mailbox_slots(d).at(0);
        // The vault is written directly from here on, so its lock is held to the end of the
        // lambda; the helpers above are called without it.
        std::lock_guard lock(d.vault_lock());
        // Holding 50 with a cap of 50 makes this mailbox full, and `missed_full` is the 3 that the
        // page's warning must name.
        ASSERT_TRUE(d.vault().put("mail/stats", as_bytes(to_compact(json{
                                                    {warned, {{"at", now - 100}, {"cap", 50}, {"full_since", now - 200},
                                                              {"held", 50}, {"keep_secs", 864000},
                                                              {"missed_full", 3}, {"per_sender", 20}}}}))));
    });
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    const std::string base = web_base(*a.running);
    ASSERT_FALSE(base.empty()) << a.running->out();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    // The script wants the port alone: a base ending in ":8080" gives "8080". The last colon is
    // the one to cut at, since a scheme brings an earlier one.
    const auto ran = run_browser(source_root() / "tests/program/browser/room_mail_page.cjs",
                                 {base.substr(base.rfind(':') + 1), one_time_code(env(a)), shots.string(), facts.dump()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    // `r` is const, so `operator[]` cannot add a missing key and needs it to be there. These two
    // checks therefore end the test before any key is read from a run that broke off.
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << a.running->err();
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["error_layer"], false) << "refusals are shown in their panels: " << output;
    EXPECT_EQ(r["hash"], "#/mail");
    EXPECT_EQ(r["reloaded_hash"], "#/mail");
    EXPECT_EQ(r["link_current"], "page");

    // Drawn from the rows put there: the contact first, then the newest.
    EXPECT_EQ(r["ranks"], json::parse(R"([["good-mail","contact"],["sealed-mail","stranger"],["bad-mail","stranger"]])"));
    EXPECT_EQ(r["body"], "Hello from Bo\nSecond line");
    EXPECT_EQ(r["bad_shown"], "This mail cannot be trusted: sealed mail malformed or not for this key.");
    EXPECT_EQ(r["bad_has_body"], false);
    EXPECT_TRUE(r["sealed_shown"].get<std::string>().starts_with("This mail is sealed")) << r["sealed_shown"];
    EXPECT_EQ(r["why"], "not delivered in ten days: their mailbox is full");
    EXPECT_EQ(r["states"], json::parse(R"(["Delivered","Not delivered"])"));
    ASSERT_EQ(r["warns"].size(), 1u) << output;
    EXPECT_TRUE(r["warns"][0].get<std::string>().starts_with("3 mail refused because it was full")) << r["warns"];
    EXPECT_EQ(r["drop_asked"], "Remove this mail?");
    EXPECT_EQ(r["drop_sent_asked"], "Remove this sent mail?");

    // Writing: the recipient from the book, the bytes left counted as the
    // daemon counts them (trimmed, UTF-8).
    EXPECT_EQ(r["to_chosen"], did_of(cy));
    const std::size_t budget = facts["budget"].get<std::size_t>();
    // The text then on the page counts for 6 bytes. The budget is the daemon's own figure, so the
    // check follows the limit if that changes.
    EXPECT_EQ(r["left"], std::to_string(budget - 6) + " bytes left");
    EXPECT_EQ(r["over"], "3 bytes too long");
    EXPECT_EQ(r["said"]["compose"], "that is your own ID");
    EXPECT_EQ(r["said"]["mailboxes"], "a mailbox is a mirror's token (m1) or a host:port");

    // What the actions left, as the API answers it.
    const json& inbox = r["api"]["mail"];
    // Three rows were put there and the page removed one. The size is asserted because `inbox[0]`
    // is read next.
    ASSERT_EQ(inbox.size(), 2u) << inbox;
    EXPECT_EQ(inbox[0]["id"], "good-mail");
    // A mark is the presence of its key: unread means no `read` at all, not a false one.
    EXPECT_FALSE(inbox[0].contains("read")) << "opened, then marked unread";
    EXPECT_TRUE(inbox[0].contains("starred"));
    std::vector<std::string> sent_ids;
    bool to_cy = false;
    for (const json& s : r["api"]["sent"]) {
        sent_ids.push_back(s["id"]);
        if (s["to"] == did_of(cy)) to_cy = s["body"] == "Hello Cy, from the room";
    }
    EXPECT_TRUE(to_cy) << r["api"]["sent"];
    // Two rows were put there, one was removed and one written: 2 - 1 + 1 = 2.
    EXPECT_EQ(sent_ids.size(), 2u) << r["api"]["sent"];
    EXPECT_EQ(std::ranges::count(sent_ids, "sent-delivered"), 0);
    EXPECT_EQ(r["api"]["mailbox"]["slots"], json::parse(R"(["host:1","m2"])"));
    // Dismissing the warning takes away the count of refused mail alone; what the mailbox holds
    // stays known.
    EXPECT_FALSE(r["api"]["mailbox"]["mirrors"][warned].contains("missed_full"));
    EXPECT_EQ(r["api"]["mailbox"]["mirrors"][warned]["held"], 50);
    EXPECT_EQ(r["shots"].size(), 7u);
}

}  // namespace
}  // namespace tarnwick::testing::mail_browser_test
