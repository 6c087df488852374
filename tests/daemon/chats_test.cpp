// Chat spaces at the daemon, over a live home: finding them (own spaces
// before copies), choosing between two copies of one chat by their table's
// lines, the owner's list with unread counts, names and mutes, and the
// operations the owner's chat routes call.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/chats/chats.hpp"
#include "daemon/door_here.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon::chats_test {
namespace {

namespace fs = std::filesystem;

// Makes real space folders in a running home and asks the daemon's chat functions about them.
// SetUp brings the home up first, since the helpers need the user's DID; own_chat and copy_chat
// then make spaces whose record holds a chat id, and rows fills the message table that unread
// counts come from and whose length decides between copies. Mutes and space list entries are rows
// put with me_put. ChatChoice needs no daemon and works on bare folders. Identities are generated
// anew, so which address is smaller changes from run to run.
std::string someone() { return "did:dht:" + hail::SigningKey::generate().address(); }

class ChatsTest : public testing::HomeTest {
protected:
    // The order matters: the user's DID is read from the daemon only after the base set-up and the
    // live home are done.
    void SetUp() override {
        HomeTest::SetUp();
        (void)live_home();
        me = std::string(chats::address_of(d->user_did()));
    }

    // An own chat space under spaces/<name> with the other person; its address.
    std::string own_chat(const std::string& name, std::uint64_t index, const std::string& with,
                         std::optional<std::string> id = std::nullopt) {
        // Left out, the id is worked out from the user and the other person, so two spaces made
        // with the same person share one chat id. That is how a test gets two copies to choose
        // from.
        const std::string chat = id ? *id : chats::chat_id(d->user_did(), with);
        return own(name, index, [&](space::Space& r) {
            r.chat = chat;
            r.with = {with};
        });
    }
    // The other person is taken to be the copy's own address written as a DID, so a copy needs no
    // further identity.
    void copy_chat(const std::string& name, const std::string& address, const std::string& id) {
        copy(name, address, [&](space::Space& r) {
            r.chat = id;
            r.with = {"did:dht:" + address};
        });
    }
    // Rows of the chat table written straight into the folder's log.
    void rows(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keyed) {
        // The path comes from the door's own rule for a table shelf, so the rows land where the
        // daemon looks for them. A failed ASSERT leaves only this helper: the test goes on, with
        // rows missing.
        auto p = door::shelf_paths(folder_of(name), door::Shelf{door::Shelf::Table{"messages.chat"}});
        ASSERT_TRUE(p);
        fs::create_directories(p->log.parent_path());
        auto store = store::Store::open_at(p->log, p->meta, "writer-" + name);
        ASSERT_TRUE(store);
        // One DID writes each row, whoever the key names. The unread counts thus rest on the
        // address in the key, not on the op's writer.
        for (const auto& [key, value] : keyed) ASSERT_TRUE(store->put("did:dht:someone", key, value));
    }
    static std::string message(std::uint64_t at, const std::string& text) {
        return json{{"kind", "message"}, {"at", at}, {"text", text}}.dump();
    }
    std::vector<std::string> addresses(const std::vector<ChatSpace>& found) {
        std::vector<std::string> out;
        for (const auto& chat : found) out.push_back(chat.address);
        return out;
    }

    // The bare address without "did:dht:", as the keys of chat rows start with it.
    std::string me;
};

TEST_F(ChatsTest, EveryChatListsOwnSpacesThenCopiesAndNoOtherSpace) {
    const std::string bo = someone();
    const std::string plain = own("Plain", 7);
    const std::string copy_at = hail::SigningKey::generate().address();
    copy_chat("Copy", copy_at, "some-chat");
    copy("Shared", hail::SigningKey::generate().address());
    // Made after the copy, yet expected before it, so the order cannot come from the order of
    // creation. Plain and Shared have no chat id and must not appear.
    const std::string mine = own_chat("Bo", 8, bo);
    EXPECT_EQ(addresses(every_chat(*d)), (std::vector<std::string>{mine, copy_at}));
    (void)plain;
}

TEST_F(ChatsTest, ChatByIdChoosesTheCopyWithMoreLinesThenTheSmallerAddress) {
    const std::string bo = someone();
    const std::string id = chats::chat_id(d->user_did(), bo);
    const std::string a = own_chat("A", 11, bo);
    const std::string b = own_chat("B", 12, bo);
    // minmax gives back references to its arguments. That holds here because a and b are named
    // strings that live to the end of the test; temporaries would be gone after this line.
    const auto [small, large] = std::minmax(a, b);
    // Addresses are compared, but rows takes folder names, so the name that belongs to each
    // address is looked up here.
    const std::string small_name = small == a ? "A" : "B";
    const std::string large_name = small == a ? "B" : "A";

    // No table at either: equal at 0 lines, the smaller address wins.
    auto chosen = chat_by_id(*d, id);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->address, small);
    EXPECT_EQ(chosen->record.chat, id);

    // More lines win whatever the address.
    rows(large_name, {{me + "/1", message(1, "x")}, {me + "/2", message(2, "y")}});
    rows(small_name, {{me + "/1", message(1, "x")}});
    chosen = chat_by_id(*d, id);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->address, large);

    EXPECT_FALSE(chat_by_id(*d, chats::chat_id(d->user_did(), someone())));
}

TEST(ChatChoice, EqualAddressesKeepTheFirstAndUnreadableTablesCountNone) {
    testing::TempFolder temp;
    const fs::path one = temp.path() / "one", two = temp.path() / "two", three = temp.path() / "three";
    for (const auto& folder : {one, two, three}) fs::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the lines are counted.
    std::ofstream(two / "messages.chat.table.jsonl") << "a\nb\n";
    // A folder where the table's file should be reads as 0 lines.
    fs::create_directories(three / "messages.chat.table.jsonl");
    // A table long past one read's piece.
    std::ofstream(one / "messages.chat.table.jsonl") << std::string(200'000, '\n');

    // Gives folder and address together, since some cases share an address and can only be told
    // apart by the folder.
    const auto pick = [](std::vector<ChatSpace> in) {
        auto chosen = choose_chat(std::move(in));
        return chosen ? chosen->folder.filename().string() + "@" + chosen->address : std::string("none");
    };
    EXPECT_EQ(table_lines(one), 200'000u);
    EXPECT_EQ(table_lines(two), 2u);
    EXPECT_EQ(table_lines(three), 0u);
    EXPECT_EQ(table_lines(temp.path() / "missing"), 0u);
    EXPECT_EQ(pick({}), "none");
    // Both have 0 lines and the same address, so the first in the list stays.
    EXPECT_EQ(pick({{"x", {}, three}, {"x", {}, temp.path() / "missing"}}), "three@x");
    // Two lines beat none, although "a" is the smaller address; between the two equal entries the
    // first is kept.
    EXPECT_EQ(pick({{"b", {}, two}, {"b", {}, two}, {"a", {}, three}}), "two@b");
    EXPECT_EQ(pick({{"b", {}, three}, {"a", {}, three}}), "three@a");
    EXPECT_EQ(pick({{"z", {}, one}, {"a", {}, two}}), "one@z");

    // A lone copy is the choice without its table being read: the count
    // would run on every request of the exchange.
    struct Opens : EnvWrapper {
        using EnvWrapper::EnvWrapper;
        int opened = 0;
        Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
            ++opened;
            return target().open_readable(path);
        }
    } counting(Env::system());
    const auto lone = choose_chat({{"z", {}, one}}, counting);
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->folder, one);
    EXPECT_EQ(counting.opened, 0);
    EXPECT_EQ(choose_chat({{"z", {}, one}, {"a", {}, two}}, counting)->folder, one);
    // One open for each of the two copies. The counter was still 0 after the lone copy, so nothing
    // else is in this number.
    EXPECT_EQ(counting.opened, 2);
}

TEST_F(ChatsTest, InChatIsTheIdOfThePersonAndTheCaller) {
    const std::string bo = someone();
    // The other person is named first here, while own_chat names the user first; the id is the
    // same.
    const std::string id = chats::chat_id(bo, d->user_did());
    EXPECT_TRUE(in_chat(*d, id, bo));
    EXPECT_FALSE(in_chat(*d, id, someone()));
    // The user paired with themselves gives another id, so the user's own DID does not pass as the
    // other person.
    EXPECT_FALSE(in_chat(*d, id, d->user_did()));
}

TEST_F(ChatsTest, QuietChatsAreTheTextChatsOfQuietRows) {
    // The chat id is read from the row's value and must be text. A number, a missing member and an
    // array that merely holds a string are passed over without spoiling the good rows.
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "one", json{{"chat", "one"}}));
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "two", json{{"chat", 2}}));
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "three", json{{"other", "three"}}));
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "four", json::array({"four"})));
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "five", json{{"chat", "five"}}));
    EXPECT_EQ(quiet_chats(*d), (std::set<std::string, std::less<>>{"five", "one"}));
    // Unmuting deletes the row.
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "one", std::nullopt));
    EXPECT_EQ(quiet_chats(*d), (std::set<std::string, std::less<>>{"five"}));
    // The door's read-mark rule asks the daemon through its link.
    auto link = daemon_link(*d).lock();
    // lock can come back empty, so the link is checked before it is used.
    ASSERT_TRUE(link);
    auto quiet = link->quiet_chats();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, (std::set<std::string, std::less<>>{"five"}));
}

TEST_F(ChatsTest, ChatsListsUnreadNamesAndMutes) {
    const std::string bo = someone(), cy = someone();
    ASSERT_TRUE(set_book(*d, bo, "Bo"));
    const std::string with_bo = own_chat("With Bo", 21, bo);
    const std::string with_cy = own_chat("With Cy", 22, cy);
    // A chat id with nobody in "with" is still listed, with an empty array.
    const std::string nobody = own("Nobody", 23, [](space::Space& r) { r.chat = "lonely"; });
    const std::string bo_address(chats::address_of(bo));
    // Bo's messages at 3 and 4 count. The row at 5 is the user's own and the last one does not
    // parse, so unread is 2 and the preview is the one at 4.
    rows("With Bo", {{bo_address + "/1", message(3, "hi")},
                     {bo_address + "/2", message(4, "there")},
                     {me + "/1", message(5, "mine")},
                     {bo_address + "/3", "{not json"}});
    ASSERT_TRUE(me_put(*d, k_quiet_prefix, "cy", json{{"chat", chats::chat_id(d->user_did(), cy)}}));

    const ordered_json list = chats(*d);
    ASSERT_EQ(list.size(), 3u);
    // Looked up by address, so the checks do not depend on the order of the list.
    std::map<std::string, ordered_json> by;
    for (const auto& item : list) by[item["address"].get<std::string>()] = item;
    // An ordered_json keeps its members in the order written, so comparing the dumps also fixes
    // the order of the keys. The address and the DID are new in each run and are filled in
    // afterwards, which leaves the members in their places.
    ordered_json bo_item = ordered_json::parse(R"({"address":"","last":{"at":4,"kind":"message","name":null,
        "text":"there"},"name":"With Bo","quiet":false,"unread":2,"with":[{"did":"","name":"Bo"}]})");
    bo_item["address"] = with_bo;
    bo_item["with"][0]["did"] = bo;
    EXPECT_EQ(by[with_bo].dump(), bo_item.dump());

    // Not in the book: the short mark; muted; no table: nothing unread.
    const auto& cy_item = by[with_cy];
    EXPECT_EQ(cy_item["with"][0]["name"], mark::of_did(cy));
    EXPECT_EQ(cy_item["quiet"], true);
    EXPECT_EQ(cy_item["unread"], 0);
    EXPECT_TRUE(cy_item["last"].is_null());
    EXPECT_EQ(by[nobody]["with"], ordered_json::array());

    // Reading up to the last moves the count to none.
    rows("With Bo", {{"read/" + me, json{{"at", 4}}.dump()}});
    EXPECT_EQ(unread(*d, with_bo).count, 0u);
    // An address that is no space here reads as no rows.
    EXPECT_EQ(unread(*d, hail::SigningKey::generate().address()).count, 0u);
}

TEST_F(ChatsTest, OpenChatOpensOnlyAChatFromTheHome) {
    const std::string plain = own("Plain", 31);
    const std::string chat = own_chat("Chat", 32, someone());
    // A space that is no chat and an address that is not here get the same answer.
    for (const auto& address : {plain, hail::SigningKey::generate().address()}) {
        auto opened = open_chat(*d, address);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, "no chat at " + address);
    }
    // The chat frame must be in the library first.
    auto missing = open_chat(*d, chat);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no frame called chat_connect on this device — install it first");
    // Then it opens the chat from the live home, once.
    const std::string home = daemon::served_home(*d)->address;
    testing::spill(d->dir() / "frames" / "chat_connect" / "frame.json", R"({"name":"Chat","kind":"chat"})");
    auto opened = open_chat(*d, chat);
    ASSERT_TRUE(opened) << opened.error().message;
    std::string keys;
    for (const auto& [key, value] : opened->items()) keys += key + " ";
    EXPECT_EQ(keys, "address fragment from home id path ");
    EXPECT_EQ((*opened)["address"], chat);
    EXPECT_EQ((*opened)["home"], home);
    EXPECT_TRUE((*opened)["from"].get<std::string>().starts_with(chat + ":"));
    EXPECT_EQ((*opened)["path"], "messages.chat.table.jsonl");
    // Opening again gives the same id, so no second view of the chat is made.
    EXPECT_EQ((*open_chat(*d, chat))["id"], (*opened)["id"]);
}

TEST_F(ChatsTest, ChatFrameFallsBackAndTheSoundIsSaved) {
    EXPECT_EQ(chat_frame(*d), "chat_connect");
    // Three states: not yet chosen, on and off. Turning the sound off below must store false, not
    // go back to unset.
    EXPECT_FALSE(d->keeper().chat_sound);
    ASSERT_TRUE(set_chat_sound(*d, true));
    EXPECT_EQ(d->keeper().chat_sound, std::optional<bool>(true));
    std::ifstream in(d->dir() / "person.json");
    const auto saved = json::parse(in);
    // A missing member would read as null and fail the comparison instead of throwing.
    EXPECT_EQ(saved.value("chat_sound", json()), true);
    ASSERT_TRUE(set_chat_sound(*d, false));
    EXPECT_EQ(d->keeper().chat_sound, std::optional<bool>(false));
}

TEST_F(ChatsTest, ChatFromHomeReadsTheSpaceList) {
    const std::string id = chats::chat_id(d->user_did(), someone());
    // A chat that is a number and a row without one stand in the list first: the search has to
    // step over both.
    ASSERT_TRUE(me_put(*d, "me/space/", "other", json{{"chat", 7}, {"link", "#x"}}));
    ASSERT_TRUE(me_put(*d, "me/space/", "plain", json{{"link", "#y"}}));
    // The home is here: nothing is exchanged and nothing found.
    EXPECT_FALSE(chat_from_home(*d, id));
    ASSERT_TRUE(me_put(*d, "me/space/", "chat", json{{"chat", id}, {"link", "#z"}, {"name", "Bo"}}));
    const auto found = chat_from_home(*d, id);
    // What comes back is the row's value, so its link can be read from it directly.
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["link"], "#z");
}

}  // namespace
}  // namespace tarnwick::daemon::chats_test
