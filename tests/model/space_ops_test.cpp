/*
 * Checks the operations of a Space held in memory, with no files involved: finding and dropping
 * sessions, seats, fresh session ids, the drawer, times and table names. Most tests fill the
 * fields of a Space or Session directly and compare what the methods derive from them. The
 * remaining ones run tables of text through the free parsing and checking functions. Random id
 * endings are replaced by a fixed queue of draws where a collision has to be forced.
 */
#include <gtest/gtest.h>

#include <deque>

#include "model/space.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space::space_ops_test {
namespace {

// Sets only the id and frame; the other fields keep their defaults, which some tests below rely
// on.
Session session_with(std::string id, std::string frame = "") {
    Session s;
    s.id = std::move(id);
    s.frame = std::move(frame);
    return s;
}

TEST(SpaceOps, SessionsAndSeats) {
    Space s;
    // Two sessions share the id `a`: a lookup returns the first, while dropping the id below
    // removes both.
    s.sessions = {session_with("a", "one"), session_with("b"), session_with("a", "two")};
    s.seats = {{"b", "addr1"}, {"c", ""}, {"a", "addr1"}, {"d", "addr2"}};
    ASSERT_NE(s.session("a"), nullptr);
    EXPECT_EQ(s.session("a")->frame, "one");
    EXPECT_EQ(s.session("z"), nullptr);
    EXPECT_EQ(s.seat("b"), "addr1");
    EXPECT_EQ(s.seat("c"), std::nullopt);  // an empty seat is no seat
    EXPECT_EQ(s.seat("z"), std::nullopt);
    EXPECT_EQ(s.seated_at("addr1"), "a");  // the first in key order
    EXPECT_EQ(s.seated_at("addr2"), "d");
    EXPECT_EQ(s.seated_at("addr"), std::nullopt);
    // Seats are matched by their stored text, so an empty address finds `c`, although seat("c")
    // reports no seat.
    EXPECT_EQ(s.seated_at(""), "c");

    s.drop_session("a");
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions[0].id, "b");
    // Dropping a session leaves the seats alone, even the one keyed `a`.
    EXPECT_EQ(s.seats.size(), 4u);
    s.drop_session("nobody");
    EXPECT_EQ(s.sessions.size(), 1u);
}

TEST(SpaceOps, FreshSessionIds) {
    Space s;
    const auto ok = [](const std::string& id) { return session_id_ok(id); };
    const std::string seventy(70, 'f');
    const std::string long_id = s.fresh_session_id(seventy);
    EXPECT_EQ(long_id.size(), 64u);
    // 57 characters of the name, an underscore and 6 drawn characters make 64, the longest id
    // allowed.
    EXPECT_EQ(long_id.substr(0, 58), seventy.substr(0, 57) + "_");
    // The drawn part starts at position 58 and uses the z-base-32 alphabet, whose characters are
    // all valid in an id.
    EXPECT_EQ(long_id.find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769", 58), std::string::npos);
    const std::string short_id = s.fresh_session_id("notes");
    EXPECT_EQ(short_id.size(), 12u);
    EXPECT_TRUE(short_id.starts_with("notes_"));

    // Whatever the frame name, the id is one a session id may be: the
    // characters it may not hold are dropped, and the stem is cut after
    // 57 of those that stay.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"../../etc", "etc"},
        {"caf\u00e9 au lait", "cafaulait"},
        {"", ""},
        {"\u00e9\u00e9\u00e9", ""},
        {std::string(56, 'a') + "\u00e9bc", std::string(56, 'a') + "b"},
        {"Notes_2", "Notes_2"},
    };
    for (const auto& [name, stem] : stems) {
        const std::string id = s.fresh_session_id(name);
        EXPECT_TRUE(ok(id)) << name << " -> " << id;
        // The last 7 characters are the underscore and the drawn part, which an empty stem has
        // too.
        EXPECT_EQ(id.substr(0, id.size() - 7), stem) << name;
    }

    // A candidate a session or a seat (even an empty one) holds is drawn again.
    s.sessions = {session_with("x_aaaaaa")};
    s.seats = {{"x_bbbbbb", ""}};
    // The first two draws collide, one with the session and one with the empty seat, so the third
    // is used.
    std::deque<std::string> draws = {"aaaaaa", "bbbbbb", "cccccc"};
    const auto next = [&] {
        std::string d = draws.front();
        draws.pop_front();
        return d;
    };
    EXPECT_EQ(s.fresh_session_id("x", next), "x_cccccc");
    // An empty queue shows that each refused candidate cost one draw and that none was made after
    // the free one.
    EXPECT_TRUE(draws.empty());
}

TEST(SpaceOps, Drawer) {
    Space s;
    s.layout = "site/main";
    s.layout_id = "l_main";
    s.layout_approved = "fp";
    // The id equals layout_id, so the session is built from the kept layout: its path, its
    // approval and the frame runtime, but no frame name.
    const Session kept = s.drawer("l_main");
    EXPECT_EQ(kept.id, "l_main");
    EXPECT_EQ(kept.frame, "");
    EXPECT_EQ(kept.path, "site/main");
    EXPECT_EQ(kept.runtime, Runtime::frame);
    EXPECT_EQ(kept.approved, "fp");
    EXPECT_EQ(kept.title, "");
    EXPECT_FALSE(kept.for_ || kept.open);
    EXPECT_EQ(kept.since, 0u);

    const Session library = s.drawer("notes");
    // Any other id is taken as the frame's name and gets a static session without path or
    // approval. Comparing whole sessions also covers the fields not checked one by one.
    EXPECT_EQ(library, (Session{"notes", "notes", "", std::nullopt, Runtime::static_, std::nullopt, std::nullopt,
                                std::nullopt, 0}));
    // Without a layout id the kept layout is never picked, not even for "".
    s.layout_id.clear();
    // Here the asked id and layout_id are both empty and thus equal, while `layout` is still set;
    // equality alone must not pick it.
    EXPECT_EQ(s.drawer("").runtime, Runtime::static_);
    EXPECT_FALSE(s.drawer("").path);
}

TEST(SpaceOps, HereSince) {
    Space s;
    // `back` wins when it is not 0, then the replica's time, then `created`. The replica's 100 is
    // earlier than 500 and 700 is later, so neither the smallest nor the largest value would
    // explain the results.
    s.created = 500;
    EXPECT_EQ(s.here_since(), 500u);
    s.back = 700;
    EXPECT_EQ(s.here_since(), 700u);
    s.back = 0;
    s.replica = Replica{"a", 100, std::nullopt, Tier::members, roles::Role::viewer, false, false};
    EXPECT_EQ(s.here_since(), 100u);
    s.back = 700;
    EXPECT_EQ(s.here_since(), 700u);
}

TEST(SpaceOps, LargeTables) {
    Space s;
    // The ending counts only with something before it in the last part of the path: `notes/.large`
    // has nothing there, and `a.large/` ends in an empty part. Case matters.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.large", true},       {"notes/big.large", true}, {".large", false}, {"notes/.large", false},
        {"a.large/", false},     {"a.Large", false},        {"a.largex", false}, {"large", false},
        {"\u00e9.large", true},  {"x..large", true},
    };
    for (const auto& [name, large] : cases) EXPECT_EQ(s.holds_large(name), large) << name;
    Space home;
    // The same name that counts as large in a plain space does not in the home space or in a chat.
    home.home = true;
    EXPECT_FALSE(home.holds_large("a.large"));
    Space chat;
    chat.chat = "c";
    EXPECT_FALSE(chat.holds_large("a.large"));
}

TEST(SpaceOps, SiteRuntimeAndTierWords) {
    Session s = session_with("a");
    EXPECT_FALSE(s.site());
    s.path = "web";
    EXPECT_EQ(s.site(), "web");
    // The path is still set, but it names a site only while the runtime is static, the default.
    s.runtime = Runtime::frame;
    EXPECT_FALSE(s.site());

    // Surrounding blanks are trimmed and an empty text means static; otherwise the word must match
    // exactly, case included.
    const std::vector<std::pair<std::string, std::optional<Runtime>>> runtimes = {
        {"frame", Runtime::frame}, {" frame\t", Runtime::frame}, {"static", Runtime::static_},
        {"", Runtime::static_},    {"   ", Runtime::static_},   {"Frame", std::nullopt},
        {"frames", std::nullopt},
    };
    for (const auto& [text, want] : runtimes) EXPECT_EQ(runtime_named(text), want) << text;

    EXPECT_EQ(tier_from_json(json("own")), Tier::own);
    // Unlike runtimes, tiers are not trimmed, and values that are not strings get the same message
    // as unknown words.
    for (const json& bad : {json("Open"), json(" open"), json(1), json(nullptr)})
        EXPECT_EQ(tier_from_json(bad).error().message, "a tier is open, members or own") << bad.dump();
}

TEST(SpaceOps, SessionIdLimits) {
    // Both sides of the length limit, 64 and 65, and characters that would matter in a path, such
    // as the slash and dots.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},         {std::string(64, 'Z'), true}, {std::string(65, 'a'), false}, {"", false},
        {"a-b", false},      {"a/b", false},               {"..", false},                  {"a_B9", true},
        {"\u00e9", false},   {"a b", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(session_id_ok(id), ok) << id;
}

}  // namespace
}  // namespace tarnwick::space::space_ops_test
