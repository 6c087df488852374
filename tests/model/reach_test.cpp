/*
 * Checks how a reach is read from text, written back as a row and chosen anew from a word. A reach
 * is open, or it is link or members with a generation number, and a mark is a reach with an
 * optional secret after it. What row_with writes, parse_mark must read back; parse gives the same
 * reach without the secret, and check_publish accepts the same texts. The named function takes a
 * word and the previous reach and works out the next generation, whose row must again be readable.
 */
#include "model/reach.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick::space::reach_test {
namespace {

TEST(ReachMark, EveryFormReadOrRefused) {
    struct Case {
        std::string text;
        std::optional<ReachMark> mark;  // none: not a mark
    };
    // The number ends at the next colon, and what follows is the secret, further colons included,
    // so link:3:a:b holds a:b. An empty secret counts as none. One plus sign and leading zeros are
    // allowed, but blanks and a generation of 0 are not. The top is 4294967295; one more is
    // refused and doesn't wrap round to 0.
    const std::vector<Case> cases = {
        {"open", ReachMark{Reach::open(), std::nullopt}},
        {"1", ReachMark{Reach::open(), std::nullopt}},
        {"link:1", ReachMark{Reach::link(1), std::nullopt}},
        {"link:+5", ReachMark{Reach::link(5), std::nullopt}},
        {"link:007", ReachMark{Reach::link(7), std::nullopt}},
        {"link:4294967295", ReachMark{Reach::link(4294967295u), std::nullopt}},
        {"members:7:", ReachMark{Reach::members(7), std::nullopt}},
        {"members:7:key", ReachMark{Reach::members(7), "key"}},
        {"link:3:a:b", ReachMark{Reach::link(3), "a:b"}},
        {"link:3::", ReachMark{Reach::link(3), ":"}},
        {"open:x", std::nullopt},
        {"open:1", std::nullopt},
        {"Open", std::nullopt},
        {"", std::nullopt},
        {"2", std::nullopt},
        {" open", std::nullopt},
        {"link:0", std::nullopt},
        {"link:000", std::nullopt},
        {"link:", std::nullopt},
        {"link:+", std::nullopt},
        {"link:++5", std::nullopt},
        {"link:-1", std::nullopt},
        {"link:4294967296", std::nullopt},
        {"link:99999999999999999999", std::nullopt},
        {"link:x", std::nullopt},
        {"link: 5", std::nullopt},
        {"link:5 ", std::nullopt},
        {"Link:5", std::nullopt},
        {"members", std::nullopt},
        {"everyone:5", std::nullopt},
        {":5", std::nullopt},
    };
    for (const auto& c : cases) {
        // The three readers must agree on each text, or a mark could be accepted in one place and
        // refused in another.
        EXPECT_EQ(Reach::parse_mark(c.text), c.mark) << c.text;
        EXPECT_EQ(Reach::parse(c.text), c.mark ? std::optional(c.mark->reach) : std::nullopt) << c.text;
        EXPECT_EQ(check_publish(c.text).has_value(), c.mark.has_value()) << c.text;
    }
    const auto refused = check_publish("link:0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a published thing reaches open, link:<n> or members:<n>");
}

TEST(ReachMark, RowTextsReadBackToTheirReach) {
    struct Case {
        Reach reach;
        std::optional<std::string_view> secret;
        std::string row, row_with;
    };
    // An open reach writes no secret even when given one, because open:k could not be read back.
    // The secret a:b survives the round trip, since the reader splits no further after the number.
    const Case cases[] = {
        {Reach::open(), "k", "open", "open"},
        {Reach::open(), std::nullopt, "open", "open"},
        {Reach::link(2), "k", "link:2", "link:2:k"},
        {Reach::link(2), std::nullopt, "link:2", "link:2"},
        {Reach::members(4294967295u), "a:b", "members:4294967295", "members:4294967295:a:b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reach.row(), c.row);
        EXPECT_EQ(c.reach.row_with(c.secret), c.row_with);
        const auto back = Reach::parse_mark(c.row_with);
        ASSERT_TRUE(back) << c.row_with;
        EXPECT_EQ(back->reach, c.reach);
        // Open is left out here: its secret was dropped in writing, so it can't come back.
        if (c.reach.kind() != Reach::Kind::open) {
            EXPECT_EQ(back->secret, c.secret ? std::optional<std::string>(*c.secret) : std::nullopt);
        }
    }
}

TEST(ReachMark, EqualityDebugFormAndWords) {
    EXPECT_EQ(Reach::link(3), Reach::link(3));
    EXPECT_NE(Reach::link(3), Reach::link(4));
    EXPECT_NE(Reach::link(3), Reach::members(3));
    // The constructor lifts 0 to 1, while the parser refuses a written 0.
    EXPECT_EQ(Reach::link(0), Reach::link(1)) << "a generation is never 0";
    std::ostringstream shown;
    shown << Reach::open() << " " << Reach::link(3) << " " << Reach::members(12);
    EXPECT_EQ(shown.str(), "Open Link(3) Members(12)");
    EXPECT_STREQ(Reach::members(2).word(), "members");
    EXPECT_STREQ(Reach::link(2).word(), "link");
    EXPECT_STREQ(Reach::open().word(), "open");
}

TEST(ReachNamed, GenerationsFollowThePreviousReach) {
    using R = Reach::Rotate;
    struct Case {
        std::string_view word;
        std::optional<Reach> previous;
        R rotate;
        Reach want;
    };
    // The generation carries over between link and members: link 2 kept as members stays 2. Open
    // or no previous reach counts as 1, so keep gives 1 and renew gives 2. At the top, renew stays
    // at 4294967295; wrapping to 0 would write a row that parse refuses.
    const Case cases[] = {
        {"link", std::nullopt, R::keep, Reach::link(1)},
        {"link", Reach::link(1), R::renew, Reach::link(2)},
        {"members", Reach::link(2), R::keep, Reach::members(2)},
        {"link", Reach::members(9), R::keep, Reach::link(9)},
        {"link", Reach::open(), R::keep, Reach::link(1)},
        {"link", Reach::open(), R::renew, Reach::link(2)},
        {"members", std::nullopt, R::renew, Reach::members(2)},
        {"open", Reach::link(5), R::renew, Reach::open()},
        {"open", std::nullopt, R::keep, Reach::open()},
        // A generation at the top, from another device's row, stays a mark.
        {"link", Reach::link(4294967295u), R::renew, Reach::link(4294967295u)},
    };
    for (const auto& c : cases) {
        const auto got = Reach::named(c.word, c.previous, c.rotate);
        ASSERT_TRUE(got) << c.word;
        EXPECT_EQ(*got, c.want) << c.word << " from " << (c.previous ? c.previous->debug() : "nothing");
        // The row of each result has to be readable, which is what holds the generation between 1
        // and the top.
        EXPECT_TRUE(Reach::parse(got->row())) << got->row();
    }
}

TEST(ReachNamed, OtherWordsAreRefusedQuoted) {
    // The word is matched exactly, without trimming or folding case. The message shows it in
    // quotes with inner quotes and newlines escaped, so a blank at the end can be seen and the
    // message stays on one line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Link", "\"Link\""},
        {"", "\"\""},
        {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
        {"open ", "\"open \""},
    };
    for (const auto& [word, quoted] : cases) {
        const auto got = Reach::named(word, std::nullopt, Reach::Rotate::keep);
        ASSERT_FALSE(got) << word;
        EXPECT_EQ(got.error().message, "a published thing reaches open, link or members, not " + quoted);
    }
}

}  // namespace
}  // namespace tarnwick::space::reach_test
