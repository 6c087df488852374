/*
 * Pins who may write which row key and whose name a chat or signed row carries. The first test
 * gives each key the lowest role allowed to write it and tries all four roles against that, so
 * both the grants and the refusals are covered. The second runs the chat and signed readers on the
 * same table and row names, which shows that a table belongs to at most one of them.
 */
#include "model/row_auth.hpp"

#include <gtest/gtest.h>

namespace tarnwick::roles::row_auth_test {
namespace {

TEST(RowAuth, WhichRungMayWriteWhichKey) {
    // The lowest rung that may write the key; none: nobody.
    struct Case {
        const char* key;
        std::optional<Role> lowest;
    };
    // Owner and admin rows are matched more narrowly than by prefix where the table shows it:
    // "settings/requests" needs an admin, but "settings/requests/x" only a collaborator. Keys with
    // no rule of their own, even the empty key, fall to collaborator.
    const Case cases[] = {
        {"door/did:dht:a#d", Role::viewer},
        {"session/x", Role::viewer},
        {"allow/x", Role::viewer},
        {"me/contact/1", Role::owner},
        {"me/", Role::owner},
        {"host/x", Role::owner},
        {"publish/record", Role::owner},
        {"publish/recordx", Role::collaborator},  // only the row itself is the owner's
        {"publish/record/2", Role::collaborator},
        {"member/did:dht:a", Role::admin},
        {"settings/requests", Role::admin},
        {"settings/requests/x", Role::collaborator},
        {"settings/tier", Role::collaborator},
        {"link/docs", Role::collaborator},
        {"seat/s", Role::collaborator},
        {"offer/x/y", Role::collaborator},
        {"notes/1", Role::collaborator},
        {"doors", Role::collaborator},
        {"", Role::collaborator},
    };
    const Role rungs[] = {Role::viewer, Role::collaborator, Role::admin, Role::owner};
    for (const auto& c : cases) {
        // A writer without a role is refused for each key, also for those a viewer may write.
        EXPECT_FALSE(may_write_row(c.key, std::nullopt)) << c.key;
        // For a lowest rung of admin this expects false, false, true, true over the four rungs.
        // The dereference needs each entry to name a rung.
        for (Role rung : rungs) EXPECT_EQ(may_write_row(c.key, rung), rung >= *c.lowest) << c.key << " " << to_string(rung);
    }
}

TEST(RowAuth, AuthorsOfChatAndSignedRows) {
    struct Case {
        const char* table;
        const char* row;
        std::optional<std::string_view> chat;
        std::optional<std::string_view> signed_by;
    };
    // A chat row's author is the part before the first slash, but after "got/" or "read/" it is
    // all that remains: "read/abc/x" gives "abc/x". A row with no slash gives an empty author, not
    // none. Signed tables have no such prefixes, so "got/abc" is by "got". The table's ending is
    // matched with letter case.
    const Case cases[] = {
        {"talk.chat", "abc/1", "abc", std::nullopt},
        {"talk.chat", "got/abc", "abc", std::nullopt},
        {"talk.chat", "read/abc/x", "abc/x", std::nullopt},
        {"talk.chat", "got", "", std::nullopt},
        {"talk.chat", "plain", "", std::nullopt},
        {"talk.chat", "/x", "", std::nullopt},
        {"a/b.chat", "abc/1", "abc", std::nullopt},
        {"talk.signed", "abc/1", std::nullopt, "abc"},
        {"talk.signed", "plain", std::nullopt, ""},
        {"talk.signed", "got/abc", std::nullopt, "got"},
        {"talk", "abc/1", std::nullopt, std::nullopt},
        {"talk.chats", "abc/1", std::nullopt, std::nullopt},
        {"talk.Chat", "abc/1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chat_row_author(c.table, c.row), c.chat) << c.table << " " << c.row;
        EXPECT_EQ(signed_row_author(c.table, c.row), c.signed_by) << c.table << " " << c.row;
    }
}

}  // namespace
}  // namespace tarnwick::roles::row_auth_test
