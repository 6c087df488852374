// The verbs for keys, seats and the person's lists: who is answered what,
// and the checks each makes before the work that later areas do.

#include "door/key_verbs.hpp"

#include "sign_in_fixture.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door::key_verbs_test {
namespace {

// Checks which sessions the verbs for keys, seats and personal lists answer, and with what status
// and sentence. Three sessions recur: the keeper's own identity, a device acting under the
// keeper's delegation, and a visitor. A test typically sends a line, then sets a field of the fake
// daemon, such as record_key or library, to move the verb on to its next answer; a field left
// unset yields a "not kept by this door" sentence. Tokens come from the raised space's access
// object, so a test that raises another space needs fresh ones.
struct KeyVerbs : testing::SignInFixture {
    std::string keeper_token, shared_token, visitor_token;

    void SetUp() override {
        SignInFixture::SetUp();
        sessions();
    }
    void sessions() {
        keeper_token = live->access->new_device_session(keeper_did(), keeper_did(), std::nullopt);
        // Identity and device differ here and the delegation ties them together. In the other two
        // sessions both are the same did, which is how a verb can tell a shared device from the
        // identity itself.
        shared_token = live->access->new_device_session(keeper_did(), device_did(), delegation().to_base64url());
        visitor_token = live->access->new_device_session(visitor_did(), visitor_did(), std::nullopt);
    }
    // Use this rather than raise alone: the three tokens must come from the access of the space
    // just raised.
    void raise_again(space::Space record) {
        raise(std::move(record));
        sessions();
    }
    // Pairs status with body, so that one comparison covers both; the content type is not looked
    // at.
    std::pair<int, std::string> answer(const std::string& line) {
        auto reply = ask(line);
        return {bytes(reply).status, bytes(reply).body};
    }
    // Uses EXPECT, so a failing line does not stop the rest of the table.
    void expect_all(const std::vector<std::pair<std::string, std::pair<int, std::string>>>& cases) {
        for (const auto& [line, expected] : cases) EXPECT_EQ(answer(line), expected) << line;
    }
};

TEST_F(KeyVerbs, KeyCurrentHandsKeysToTheIdentityOnly) {
    const std::string s = " s:" + keeper_token;
    expect_all({
        {"KEY.CURRENT s:" + shared_token, {403, "a shared device is handed no key"}},
        {"KEY.CURRENT" + s, {500, "published records are not kept by this door"}},
    });
    // Until now nothing was set and the answer was 500. This sets an answer that holds no key,
    // which is a 404 instead.
    daemon->record_key = std::optional<hail::CapabilityKey>();
    EXPECT_EQ(answer("KEY.CURRENT" + s), std::pair(404, std::string("this device does not hold the record key")));

    std::array<std::uint8_t, 32> fill{};
    fill.fill(5);
    daemon->record_key = hail::CapabilityKey(fill);
    const Bytes seat(32, 7);
    daemon->seat_keys = {{"space_fileview", seat}, {"private", seat}, {"shared", seat}};
    // Marks the seat named shared as one that several may use; private is left out, which decides
    // the shorter list below.
    daemon->multi = {"shared"};
    json keys = body_json(ask("KEY.CURRENT" + s));
    EXPECT_EQ(keys["key"], base64url_encode(fill));
    // The person gets all three seats, private among them.
    EXPECT_EQ(keys["seats"].size(), 3u);

    // An owner who is not the person sees the drawing frame and shared seats.
    live->access->roster.set(roles::MemberList{{roles::Member{visitor_did(), roles::Role::owner, ""}}});
    keys = body_json(ask("KEY.CURRENT s:" + visitor_token));
    // Of the three seats, private is missing: it is neither the drawing frame's nor listed in
    // multi.
    EXPECT_EQ(keys["seats"], (json{{"space_fileview", base64url_encode(seat)}, {"shared", base64url_encode(seat)}}));
}

// Walks the checks in turn, meeting one more each time: the space is a home, the asker is a device
// and not the identity itself, the daemon answers about the identity key, and it has one. Each
// failure gives the same 404 sentence, so the asker cannot tell them apart.
TEST_F(KeyVerbs, KeyDataAndRestartingCheckTheAskingDevice) {
    const std::pair<int, std::string> none{404, "no key here for that device"};
    for (const std::string verb : {"KEY.DATA", "KEY.RESTARTING"}) {
        // The previous verb's round leaves a home raised, so each round starts again from a plain
        // space.
        raise_again(space::Space{});
        EXPECT_EQ(answer(verb + " s:" + shared_token), none) << verb << ": not the home";
        space::Space home;
        home.home = true;
        raise_again(home);
        EXPECT_EQ(answer(verb + " s:" + keeper_token), none) << verb << ": the identity itself";
        daemon->answers_identity = false;
        EXPECT_EQ(answer(verb + " s:" + shared_token), none) << verb << ": no identity key to be had";
        daemon->answers_identity = true;
        daemon->identity.reset();
        EXPECT_EQ(answer(verb + " s:" + shared_token), none) << verb << ": no identity key here";
        daemon->identity = keeper;
        // Past the shared checks the verbs part: with nothing set for either, KEY.DATA answers 404
        // and KEY.RESTARTING 500.
        const std::pair<int, std::string> alone = verb == "KEY.DATA"
                                                      ? std::pair(404, std::string("the person's devices are not kept by this door"))
                                                      : std::pair(500, std::string("the person's own rows are not kept by this door"));
        EXPECT_EQ(answer(verb + " s:" + shared_token), alone) << verb;
    }
    // Only the last KEY.RESTARTING line got as far as the daemon, and it named the device, not the
    // identity.
    EXPECT_TRUE(daemon->restarts.size() == 1 && daemon->restarts.front() == device_did());
}

TEST_F(KeyVerbs, KeyDataAnswersTheTapAndRestartingNotesTheDevice) {
    space::Space home;
    home.home = true;
    raise_again(home);
    daemon->answers_identity = true;
    daemon->identity = keeper;
    const std::string s = " s:" + shared_token;

    // A Result<void> without an error is a noted restart; the error set further down turns the
    // same line into a 500.
    daemon->restart_noted = Result<void>{};
    EXPECT_EQ(answer("KEY.RESTARTING" + s), std::pair(200, std::string(R"({"noted":true})")));
    daemon->restart_noted = Result<void>(std::unexpected(Error{ErrorKind::io, "the row was not written"}));
    EXPECT_EQ(answer("KEY.RESTARTING" + s), std::pair(500, std::string("the row was not written")));
    // Both attempts are listed, the one that failed included.
    EXPECT_EQ(daemon->restarts, (std::vector<std::string>{device_did(), device_did()}));
    EXPECT_TRUE(daemon->taps.empty()) << "a restart asks nobody";

    const ordered_json handed{{"state", "accepted"}, {"key", "sealed"}};
    daemon->tap_answer = Result<ordered_json>(handed);
    EXPECT_EQ(answer("KEY.DATA" + s), std::pair(200, handed.dump()));
    daemon->tap_answer = Result<ordered_json>(std::unexpected(Error{ErrorKind::not_found, "no key here for that device"}));
    EXPECT_EQ(answer("KEY.DATA" + s), std::pair(404, std::string("no key here for that device")));
    // A sign-in that lapsed is passed on, so that the person is asked.
    const std::string lapsed = live->access->new_lapsed_session(keeper_did(), device_did());
    daemon->tap_answer = Result<ordered_json>(handed);
    EXPECT_EQ(answer("KEY.DATA s:" + lapsed).first, 200);
    // The flag tells the daemon that the sign-in had lapsed: false for the two lines with the live
    // session, true for the last one.
    const std::vector<std::pair<std::string, bool>> asked{
        {device_did(), false}, {device_did(), false}, {device_did(), true}};
    EXPECT_EQ(daemon->taps, asked);
}

TEST_F(KeyVerbs, SeatAnswersFromTheRecordFirst) {
    space::Space record;
    record.seats["draw"] = "seat-address";
    raise_again(record);
    const std::string s = " s:" + keeper_token;
    // The id must be a single plain segment, so a missing one, an encoded slash and a/b all get
    // the usage line. draw is found in the record and answered from it; other is not, and ends at
    // the space records, which are not kept here.
    expect_all({
        {"SEAT" + s, {400, "SEAT <id> [<path>]"}},
        {"SEAT ..%2F" + s, {400, "SEAT <id> [<path>]"}},
        {"SEAT a/b" + s, {400, "SEAT <id> [<path>]"}},
        {"SEAT draw" + s, {200, R"({"address":"seat-address"})"}},
        {"SEAT other" + s, {500, "space records are not kept by this door"}},
    });
}

TEST_F(KeyVerbs, LibraryIsServedFromHome) {
    EXPECT_EQ(answer("LIBRARY notes s:" + keeper_token), std::pair(404, std::string("a library is served from home")));
    space::Space home;
    home.home = true;
    raise_again(home);
    const std::string s = " s:" + keeper_token;
    // Once the space is a home the id is checked before the daemon is asked, so ../x gets the
    // usage line and only notes gets as far as the library.
    expect_all({
        {"LIBRARY" + s, {400, "LIBRARY <id>"}},
        {"LIBRARY ../x" + s, {400, "LIBRARY <id>"}},
        {"LIBRARY notes" + s, {404, "the frame library is not kept by this door"}},
    });
    daemon->library = Result<json>(json{{"index.html", "x"}});
    // The daemon supplies just the files; the door wraps them with the id that was asked for.
    EXPECT_EQ(answer("LIBRARY notes" + s), std::pair(200, std::string(R"({"files":{"index.html":"x"},"id":"notes"})")));
    daemon->library = Result<json>(std::unexpected(Error{ErrorKind::not_found, "no frame notes here"}));
    EXPECT_EQ(answer("LIBRARY notes" + s), std::pair(404, std::string("no frame notes here")));
}

TEST_F(KeyVerbs, HailBackAsksTheDaemonAndNeverRefuses) {
    // Sent without a session and still answered 200 with an empty body.
    EXPECT_EQ(answer("HAIL.BACK door.example:443"), std::pair(200, std::string()));
    EXPECT_EQ(daemon->hailed, std::vector<std::string>{"door.example:443"});
}

TEST_F(KeyVerbs, ThePersonsListsAreTheKeepers) {
    const std::string keeper_s = " s:" + keeper_token, visitor_s = " s:" + visitor_token;
    const std::pair<int, std::string> no_list{404, "no list here"}, own{403, "the keeper's own"};
    // A visitor gets 404 for the book, while the keeper gets 503 because no book is set. MEMBER
    // and BOOKMARKS refuse even the keeper, since this space is not a home. The word after
    // JOIN.ASK is case-sensitive: accept counts as answering a request and is refused with 403,
    // while ACCEPT does not and ends at 503.
    expect_all({
        {"BOOK" + visitor_s, no_list},
        {"BOOK" + keeper_s, {503, "the person's book is not kept by this door"}},
        {"FOLLOW did:dht:x" + visitor_s, no_list},
        {"MEMBER x" + keeper_s, {404, "a home answers that"}},
        {"BOOKMARKS" + keeper_s, no_list},
        {"WAITING" + visitor_s, own},
        {"ROOM" + keeper_s, {503, "the person's devices are not kept by this door"}},
        {"CARD" + visitor_s, {404, "no card here"}},
        {"CARD", {401, "sign in first"}},
        {"CARD" + keeper_s, {503, "cards are not kept by this door"}},
        {"JOIN.ASK accept" + visitor_s, {403, "a request is answered from your own device"}},
        {"JOIN.ASK ACCEPT" + visitor_s, {503, "requests to join are not kept by this door"}},
    });
    // The book as the daemon reads it, to the keeper alone.
    daemon->contacts = Result<ordered_json>(ordered_json::array({ordered_json{{"did", "did:dht:a"}, {"name", "A"}}}));
    expect_all({
        {"BOOK" + keeper_s, {200, R"([{"did":"did:dht:a","name":"A"}])"}},
        {"BOOK" + visitor_s, no_list},
    });
    space::Space home;
    home.home = true;
    raise_again(home);
    // The same keeper at a home: BOOKMARKS and MEMBER now get past the home check and stop at
    // lists that are not set.
    expect_all({
        {"BOOKMARKS s:" + keeper_token, {503, "bookmarks are not kept by this door"}},
        {"MEMBER x s:" + keeper_token, {503, "the person's spaces are not kept by this door"}},
        {"JOIN.ASK s:" + keeper_token, {404, "nobody is asked to join here"}},
    });
}

// ROOM hands the keeper a sign-in link into the room, one for another
// machine when the line is not local; a device of another identity has no
// room. MEMBER says, at the home, whether the person is in a space.
TEST_F(KeyVerbs, RoomAndMemberAnswerFromTheDaemon) {
    const std::string keeper_s = " s:" + keeper_token;
    daemon->device_of_other = false;
    daemon->room_url = "http://127.0.0.1:1/owner/enter?go=waiting#c0de";
    EXPECT_EQ(answer("ROOM" + keeper_s), std::pair(200, std::string(R"({"url":"http://127.0.0.1:1/owner/enter?go=waiting#c0de"})")));
    // The second true after the hash marks the line as coming from this machine; the plain ask
    // above does not count as local.
    Ctx here = Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>(testing::k_door_hash),
                         true, true, VisitOf::none());
    EXPECT_EQ(bytes(ask("ROOM" + keeper_s, here)).status, 200);
    // One entry for each link made, in order: the first line was remote, the second local.
    EXPECT_EQ(daemon->room_remote, (std::vector<bool>{true, false}));
    EXPECT_EQ(answer("ROOM s:" + visitor_token), std::pair(403, std::string("the keeper's own")));
    daemon->device_of_other = true;
    EXPECT_EQ(answer("ROOM" + keeper_s),
              std::pair(404, std::string("a device of yours has no room of its own: open it from another of your devices")));
    // Still two, so both the visitor and the device of another identity were refused before a link
    // was asked for.
    EXPECT_EQ(daemon->room_remote.size(), 2u) << "no link is minted for a device";

    space::Space home;
    home.home = true;
    raise_again(home);
    daemon->member_of = std::set<std::string, std::less<>>{"garden"};
    // Not being in a space is an ordinary answer, 200 with false; the 404 is for a session that is
    // not the keeper's.
    expect_all({
        {"MEMBER garden s:" + keeper_token, {200, R"({"member":true})"}},
        {"MEMBER elsewhere s:" + keeper_token, {200, R"({"member":false})"}},
        {"MEMBER garden s:" + visitor_token, {404, "no list here"}},
    });
}

TEST_F(KeyVerbs, AStoppingDaemonAnswersNotManaged) {
    const std::string s = " s:" + keeper_token;
    daemon.reset();
    // This space is not a home, and LIBRARY gets a 404 for that while the daemon lives. A 503 here
    // shows that the daemon is looked for before the home check.
    const std::pair<int, std::string> gone{503, "this space is not managed here"};
    for (const std::string line : {"KEY.CURRENT", "KEY.DATA", "KEY.RESTARTING", "SEAT x", "LIBRARY x", "BOOK",
                                   "WAITING", "CARD", "CARD.PHOTO x"})
        EXPECT_EQ(answer(line + s), gone) << line;
    // HAIL.BACK and ME must answer without a daemon: the first has nobody to pass the address to
    // and still gives an empty 200.
    EXPECT_EQ(answer("HAIL.BACK x" + s), std::pair(200, std::string()));
    EXPECT_EQ(answer("ME" + s).first, 200);
}

}  // namespace
}  // namespace tarnwick::door::key_verbs_test
