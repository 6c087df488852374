/*
 * Tests the gate in front of a space: a verb and a path pick one rule from a fixed table, and that
 * rule either admits a caller or gives back a status and a message. The first tests pin the table
 * itself, by position and by wording, and the later ones run callers of different standing through
 * admits. Positions are plain indexes into rules(), so inserting or moving a rule shifts expected
 * numbers in several tests at once. The last test covers the step before the lookup, where a
 * key-value write is renamed by its key and table so that rule_for finds the rule meant for it.
 */
#include "model/door_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnwick::policy::door_rules_test {
namespace {

using roles::Member;
using roles::Role;

// The place of the rule `rule_for` picks, or -1 for none.
int place_of(std::string_view verb, std::string_view path) {
    const Rule* rule = rule_for(verb, path);
    // The index is the distance from the table's first element, so this works only while rule_for
    // returns a pointer into the same contiguous storage that rules() exposes, never a copy of a
    // rule.
    return rule ? static_cast<int>(rule - rules().data()) : -1;
}

// One request and the rule it must land on. Several rows may share a rule, since one rule can
// cover a number of methods and paths.
struct Lookup {
    const char* verb;
    // The path as requested, query included. Near misses pin where a prefix ends: /pick, /pick?x=1
    // and /pick/a reach rule 37, while /picker falls through to 55 for GET and 59 for POST. Not
    // every rule takes sub-paths: GET /link is 38 but GET /link/x is 55.
    const char* path;
    int rule;
};

// Written from the protocol's table, not from the code: together these reach
// every rule at least once.
const Lookup k_lookups[] = {
    {"HELLO", "/x", 0}, {"DEVICE.CLAIM", "", 1}, {"PRESENCE", "/", 2}, {"INVITE.REDEEM", "", 3},
    {"INVITE.LEAVE", "", 4}, {"INVITE.PEEK", "", 5}, {"POINTER", "", 6}, {"POINTERS", "", 7},
    {"INVITE.ACCEPT", "", 8}, {"INVITE.TAKE", "", 9}, {"INVITE.TAKEN", "", 10}, {"INVITE.WAIT", "", 11},
    {"FOLLOWED", "", 12}, {"KNOCK", "", 13}, {"MAIL.LEAVE", "", 14}, {"CHAT.PUT", "", 15},
    {"CHAT.SYNC", "", 16}, {"JOIN.ASK", "", 17}, {"INVITE.NEW", "", 18}, {"CAP.CURRENT", "", 19},
    {"OWNER", "", 20}, {"KEY.CURRENT", "", 21}, {"SEAT", "", 22}, {"LIBRARY", "", 23},
    {"KEY.DATA", "", 24}, {"KEY.RESTARTING", "", 25}, {"SYNC.NUDGE", "", 26}, {"SYNC.LEVEL", "", 27},
    {"DOOR.BACK", "", 28}, {"HAIL.BACK", "", 29}, {"PUSH", "", 30}, {"PUSH.FWD", "", 31},
    {"PAGE.ERROR", "", 32}, {"HERE.WATCH", "", 33}, {"SYNC", "/files/x", 34}, {"OWN.FILE", "", 35},
    {"OWN.PUT", "", 36},
    // Keeper-only paths come before the open GET.
    {"GET", "/pick?x=1", 37}, {"POST", "/pick", 37}, {"PUT", "/pick/a", 37}, {"GET", "/picker", 55},
    {"POST", "/picker", 59}, {"PATCH", "/link", 38}, {"GET", "/link?x", 38}, {"GET", "/link/x", 55},
    {"DELETE", "/copy", 39}, {"POST", "/relink", 40}, {"GET", "/reveal", 41},
    {"POST", "/frames", 42}, {"POST", "/frames?a", 42}, {"POST", "/frames/x", 59},
    {"DELETE", "/frames/", 43}, {"DELETE", "/frames/abc/x", 43}, {"DELETE", "/frames", 59},
    {"FRAME.OPEN", "", 44}, {"SESSION.RUN", "", 45},
    {"DELETE", "", 46}, {"DELETE", "/", 46}, {"DELETE", "?x", 46},
    {"SNAPSHOTS", "", 47}, {"SNAPSHOT.TAKE", "", 48}, {"SNAPSHOT.RESTORE", "", 49}, {"SNAPSHOT.DROP", "", 50},
    {"SNAPSHOT.VERSIONS", "", 51}, {"LIVE.OPEN", "", 52}, {"LIVE.KEEP", "", 53}, {"LIVE.CLOSE", "", 54},
    {"GET", "/files/a.txt", 55}, {"GET", "", 55}, {"GET", "/frames/x/pick", 55},
    {"PUT.PART", "/files", 56}, {"PUT.PART", "/files/a/b?x", 56}, {"PUT.PART", "/other", -1},
    {"PUT.PART", "/filesystem", -1}, {"PUT.PART", "", -1},
    {"PUT", "/files", 57}, {"DELETE", "/files/a", 57}, {"PATCH", "/files?x", 57},
    {"POST", "/move", 58}, {"PUT", "/move", 59},
    {"PATCH", "/filesx", 59}, {"POST", "/filesystem", 59}, {"PUT", "", 59},
    {"KV.ROW", "", 60}, {"KV.CHAT", "/x", 61}, {"KV.PUT", "", 62}, {"KV.DEL", "", 63}, {"KV.ADD", "", 64},
    {"KV.GET", "", 65}, {"KV.LIST", "", 66}, {"KV.QUERY", "", 67}, {"KV.WATCH", "", 68}, {"ME", "", 69},
    {"SPACE", "", 70}, {"TREE", "", 71}, {"TOOLS", "", 72}, {"TOOL.OPEN", "", 73}, {"BOOK", "", 74},
    {"MEMBER", "", 75}, {"FOLLOWING", "", 76}, {"FOLLOW", "", 77}, {"KNOCK.AT", "", 78}, {"UNFOLLOW", "", 79},
    {"BOOKMARKS", "", 80}, {"BOOKMARK", "", 81}, {"UNBOOKMARK", "", 82}, {"WAITING", "", 83},
    {"DEVICE.STATUS", "", 84}, {"ROOM", "", 85}, {"FRAME.CARD", "", 86}, {"CARD.PUT", "", 87},
    {"CARD.PHOTO", "", 88}, {"MANIFEST", "", 89}, {"CARD", "", 90}, {"FILES", "", 91}, {"SRC", "/x", 92},
    // Verbs compare byte for byte; an empty rule verb takes only the methods.
    {"get", "/", -1}, {"Get", "/files", -1}, {"kv.put", "", -1}, {"", "/files", -1}, {"GET ", "/", -1},
    {"NOPE", "", -1}, {"KV.ROWS", "", -1},
    // Paths that the method rules name do not draw door verbs or rule-only names away.
    {"HELLO", "/files", 0}, {"SYNC", "/pick", 34}, {"KV.ROW", "/link", 60}, {"KV.CHAT", "/files/a", 61},
};

// A new rule means changing the size here, the loop bound at the end, and the expected place of
// every row behind the insertion point. The size is asserted, so a table of another length stops
// the test at once instead of giving a long run of shifted mismatches.
TEST(DoorRules, EveryRuleIsReachedWhereTheTableSays) {
    ASSERT_EQ(rules().size(), 93u);
    std::set<int> reached;
    for (const auto& c : k_lookups) {
        EXPECT_EQ(place_of(c.verb, c.path), c.rule) << c.verb << " " << c.path;
        // Collects the expected place, not the found one, so the check below asks whether the list
        // of lookups is complete. The comparison just before is what ties each expected place to
        // the code. The -1 of unmatched rows also lands in the set, but the loop below starts at
        // 0.
        reached.insert(c.rule);
    }
    for (int i = 0; i < 93; ++i) EXPECT_TRUE(reached.contains(i)) << "rule " << i << " reached by no case";
}

TEST(DoorRules, StatusesAndWordsAreTheProtocolsOwn) {
    // Columns are place, status, message, who, in_space and page_only. The last two are both bool,
    // so a swapped pair still compiles; keep them in the order of the binding in the loop.
    const std::tuple<int, std::uint16_t, const char*, Who, bool, bool> cases[] = {
        {0, 403, "", Who::anyone, false, false},
        {1, 401, "sign in first: a device is claimed by its key, not its link", Who::signed_in, false, false},
        {2, 404, "", Who::signed_in, false, false},
        {3, 403, "say who you are before spending an invitation", Who::signed_in, false, false},
        {9, 403, "an invitation is taken up by the account it is for", Who::keeper_only, true, false},
        {18, 403, "inviting people to a space takes the manager role", Who::manager, true, false},
        {21, 404, "the space's signing key is its Owners' alone", Who::owner, true, false},
        {31, 403, "a push is passed on by members' devices", Who::member, true, false},
        {35, 403, "a session's own files are its person's devices'", Who::member, true, false},
        {37, 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},
        {42, 403, "a folder is set running on your own device, by the person whose device it is", Who::device_keeper,
         true, true},
        {44, 403, "what a frame opens here is chosen by whoever may run it", Who::frame_runner, true, true},
        {45, 403, "a frame of yours is run here by whoever may run frames here", Who::device_keeper, true, false},
        {57, 403, "changing what this space holds takes the editor role", Who::editor, true, false},
        {60, 403, "members and settings are written by a signed-in author", Who::signed_in, true, false},
        {61, 403, "a chat is written by its members", Who::member, true, false},
        {87, 403, "a card is shown to the people of a space you are in", Who::member, true, false},
        {88, 403, "members only", Who::member, true, false},
    };
    // A failure prints the place alone. The verb that belongs to it is found through k_lookups.
    for (const auto& [place, status, message, who, in_space, page_only] : cases) {
        const Rule& rule = rules()[static_cast<std::size_t>(place)];
        EXPECT_EQ(rule.status, status) << place;
        EXPECT_EQ(rule.message, message) << place;
        EXPECT_EQ(rule.who, who) << place;
        EXPECT_EQ(rule.in_space, in_space) << place;
        EXPECT_EQ(rule.page_only, page_only) << place;
    }
}

// A caller whose standing comes from the role alone. The fields are the member, whether the caller
// keeps this copy (empty when the space is not a copy kept for someone), and whether the caller
// has said who they are.
Caller on_roster(Role role) { return Caller{Member::make("did:dht:someone", role), std::nullopt, true}; }

// Nine callers against nine rules. Each string of letters is read by position, so adding or moving
// a caller means editing every string in the same place.
TEST(DoorRules, WhoEachKindLetsThrough) {
    // Differs from stranger only in the last field. Stranger is identified without being a member,
    // so it passes KNOCK, which nobody does not, and both are refused SYNC.
    const Caller nobody{};
    const Caller stranger{std::nullopt, std::nullopt, true};
    const Caller viewer = on_roster(Role::viewer);
    const Caller editor = on_roster(Role::collaborator);
    const Caller manager = on_roster(Role::admin);
    const Caller owner = on_roster(Role::owner);
    // On a copy kept here for someone else.
    const Caller keeper{std::nullopt, true, true};
    // False in the middle means a copy that someone else keeps. The role still counts for the
    // space, so copy_owner passes INVITE.NEW and LIBRARY, but not for the device, so it fails
    // OWNER and FRAME.OPEN, which the plain owner passes.
    const Caller copy_owner{Member::make("did:dht:o", Role::owner), false, true};
    const Caller copy_editor{Member::make("did:dht:e", Role::collaborator), false, true};
    const Caller* callers[] = {&nobody, &stranger, &viewer, &editor, &manager, &owner, &keeper, &copy_owner, &copy_editor};

    struct Case {
        const char* verb;  // a rule of each kind
        Who who;
        const char* admitted;  // one letter per caller above: y or n
    };
    // Read SYNC as an example: nnyyyynyy refuses nobody, stranger and, in the seventh place,
    // keeper. Keeping a copy does not make the keeper a member of the space.
    const Case cases[] = {
        {"HELLO", Who::anyone, "yyyyyyyyy"},
        {"KNOCK", Who::signed_in, "nyyyyyyyy"},
        {"SYNC", Who::member, "nnyyyynyy"},
        {"SEAT", Who::editor, "nnnyyynyy"},
        {"INVITE.NEW", Who::manager, "nnnnyynyn"},
        {"INVITE.TAKE", Who::keeper_only, "nnnnnynyn"},
        {"LIBRARY", Who::owner, "nnnnnynyn"},
        {"OWNER", Who::device_keeper, "nnnnnyynn"},
        {"FRAME.OPEN", Who::frame_runner, "nnnyyyynn"},
    };
    for (const auto& c : cases) {
        const Rule* rule = rule_for(c.verb, "/");
        // Both checks must stop the test: the first keeps a null rule from being dereferenced, the
        // second keeps the letters from being judged against a rule of another kind.
        ASSERT_TRUE(rule) << c.verb;
        ASSERT_EQ(rule->who, c.who) << c.verb;
        for (std::size_t i = 0; i < std::size(callers); ++i) {
            // The page is left empty, so a page-only rule such as FRAME.OPEN is judged here by the
            // caller's standing alone.
            const auto refusal = rule->admits(*callers[i], std::nullopt);
            EXPECT_EQ(!refusal, c.admitted[i] == 'y') << c.verb << " caller " << i;
            if (refusal) {
                // Whatever the caller lacked, the refusal carries the rule's own status and words.
                EXPECT_EQ(*refusal, (Refusal{rule->status, rule->message})) << c.verb;
            }
        }
    }
}

// The matrix above compares refusals with the table's own fields and would follow a changed text.
// These are written out in full, so a changed status or wording fails.
TEST(DoorRules, RefusalsAsTheCallerSeesThem) {
    const Caller nobody{};
    EXPECT_EQ(rule_for("PRESENCE", "")->admits(nobody, std::nullopt), (Refusal{404, ""}));
    EXPECT_EQ(rule_for("KNOCK", "")->admits(nobody, std::nullopt),
              (Refusal{401, "say who you are before knocking"}));
    const Caller viewer = on_roster(Role::viewer);
    EXPECT_EQ(rule_for("KV.PUT", "")->admits(viewer, std::nullopt),
              (Refusal{403, "your role here does not include writing"}));
    EXPECT_FALSE(rule_for("KV.GET", "")->admits(viewer, std::nullopt));
    // Device keepers on a copy, and on a space of this device.
    const Rule* snapshot = rule_for("SNAPSHOT.TAKE", "");
    const Refusal kept_copy{403, "a snapshot is taken by whoever keeps this copy"};
    EXPECT_FALSE(snapshot->admits(Caller{std::nullopt, true, true}, std::nullopt));
    // The same Owner role is refused here and admitted just below: on a kept copy the keeper
    // decides, on a space of this device the owner does.
    EXPECT_EQ(snapshot->admits(Caller{Member::make("did:dht:o", Role::owner), false, true}, std::nullopt), kept_copy);
    EXPECT_FALSE(snapshot->admits(on_roster(Role::owner), std::nullopt));
    // With no kept copy in play, an admin is still not enough; device rights stop at the owner.
    EXPECT_EQ(snapshot->admits(on_roster(Role::admin), std::nullopt), kept_copy);
}

// The page is tested before the role. An editor on another frame is told about the page, and hears
// the keeper wording only when the page is right or no page test applies.
TEST(DoorRules, PageOnlyRulesWantThePageThatDrawsTheSpace) {
    const Rule* link = rule_for("POST", "/link");
    // Compares addresses, because the keeper wording below is shared with rule 37 and would not
    // show which of the two was found.
    ASSERT_EQ(link, &rules()[38]);
    const Caller owner = on_roster(Role::owner);
    const Caller editor = on_roster(Role::collaborator);
    const Refusal keepers{403, "choosing from this computer is the keeper's"};
    struct Case {
        const Caller* caller;
        // Three states: true for the page that draws the space, false for another frame, empty
        // when the request is not a frame's own.
        std::optional<bool> page;
        std::optional<Refusal> refusal;
    };
    const Case cases[] = {
        {&owner, false, k_not_the_page},  // another frame, whatever the role
        {&editor, false, k_not_the_page},
        {&owner, true, std::nullopt},
        {&owner, std::nullopt, std::nullopt},  // not a frame's own request: no page test
        {&editor, std::nullopt, keepers},
        {&editor, true, keepers},
    };
    for (const auto& c : cases) EXPECT_EQ(link->admits(*c.caller, c.page), c.refusal);
    // The loop compares with the constant and would pass whatever it said, so its status and text
    // are fixed here.
    EXPECT_EQ(k_not_the_page, (Refusal{403, "only the page that draws a space manages it"}));
    // A rule that is not page-only ignores the page argument.
    EXPECT_FALSE(rule_for("KV.GET", "")->admits(Caller{}, false));
}

// Put, delete and add on reserved keys such as member/, me/ or settings/ become KV.ROW. Failing
// that, put and delete on talk.chat become KV.CHAT. Other calls keep their own name, so an add on
// talk.chat stays KV.ADD, and reading member/x stays KV.GET.
TEST(DoorRules, RowWritesAreLookedUpUnderTheirRuleNames) {
    struct Case {
        Verb verb;
        const char* key;
        std::optional<std::string_view> table;
        const char* name;
    };
    const Case cases[] = {
        {Verb::KV_PUT, "member/did:dht:x", std::nullopt, "KV.ROW"},
        {Verb::KV_DEL, "me/", std::nullopt, "KV.ROW"},
        {Verb::KV_ADD, "settings/count", std::nullopt, "KV.ROW"},
        {Verb::KV_ADD, "counter", std::nullopt, "KV.ADD"},
        {Verb::KV_PUT, "notes/1", std::nullopt, "KV.PUT"},
        {Verb::KV_PUT, "abc/1", "talk.chat", "KV.CHAT"},
        {Verb::KV_DEL, "read/abc", "talk.chat", "KV.CHAT"},
        {Verb::KV_PUT, "plain", "talk.chat", "KV.CHAT"},  // the empty author is still named
        {Verb::KV_ADD, "abc/1", "talk.chat", "KV.ADD"},
        {Verb::KV_PUT, "abc/1", "talk.signed", "KV.PUT"},
        // Reserved and on a chat's shelf: the row rule wins.
        {Verb::KV_PUT, "door/abc#d", "talk.chat", "KV.ROW"},
        {Verb::KV_GET, "member/x", std::nullopt, "KV.GET"},
        {Verb::GET, "member/x", std::nullopt, "GET"},
    };
    // Only the key is printed, and abc/1 stands in three rows; the expected name tells them apart.
    for (const auto& c : cases) EXPECT_EQ(rule_verb(c.verb, c.key, c.table), c.name) << c.key;
    // What the gate then finds.
    EXPECT_EQ(rule_for(rule_verb(Verb::KV_PUT, "door/abc#d", "talk.chat"), ""), &rules()[60]);
    // The name decides what is asked of the caller: rule 60 wants a signed-in author, rule 61 a
    // member.
    EXPECT_EQ(rule_for(rule_verb(Verb::KV_PUT, "abc/1", "talk.chat"), ""), &rules()[61]);
}

}  // namespace
}  // namespace tarnwick::policy::door_rules_test
