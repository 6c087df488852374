// Two persons' real programs, each in the other's book through A's contact
// invitation taken by B, chatting: A's chat with B made on A's stopped
// profile, messages written as rows of the chat table through each home's
// door, and the two homes' exchange bringing both tables level with each
// side's delivered mark; B's home makes its copy of the chat at A's first
// push; no message's text is in the clear in any
// datagram to or from either program. A stranger is refused at B's home, and
// rows a home sends in the other's name are never kept. B's desktop notices
// hand out A's new messages once each, and nothing from before the switch.
// Both starting the chat through the owner API land on one chat id.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "daemon/chats/chats.hpp"
#include "daemon/door_here.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "homes_fixture.hpp"
#include "listed_rows.hpp"
#include "loopback_capture.hpp"

namespace tarnwick::testing::chat_program_test {
namespace {

using namespace std::chrono_literals;

class ChatProgram : public HomesProgram {
protected:
    // One side's copy of the chat space and its key, read while stopped.
    struct Chat {
        std::string address;
        std::optional<hail::CapabilityKey> cap;
        space::Space record;
    };
    using Rows = ListedRows;

    // Both persons with public profiles, each in the other's book by the
    // road people take (A's contact invitation, taken by B through its
    // owner API), both programs stopped; A's chat with B made on A's
    // profile.
    void contacts_and_chat() {
        ASSERT_NO_FATAL_FAILURE(contacts());
        on_runtime_of(a, [&](daemon::Daemon& d) {
            auto made = daemon::create_space_as(d, "Bea", daemon::ChatPart{id, {b.person}});
            ASSERT_TRUE(made) << made.error().message;
        });
        ASSERT_NO_FATAL_FAILURE(read_chat(a, a_chat));
    }
    void contacts() {
        a.name = "A";
        b.name = "B";
        ASSERT_NO_FATAL_FAILURE(make(a, a_home));
        ASSERT_NO_FATAL_FAILURE(make(b, b_home));
        ASSERT_NO_FATAL_FAILURE(run_open(a));
        ASSERT_NO_FATAL_FAILURE(run_open(b));
        const auto [minted, minted_status] = owner_post(a, "invite", "{}");
        ASSERT_EQ(minted_status, 200) << minted << logs();
        const json invitation = json::parse(minted, nullptr, false);
        ASSERT_TRUE(invitation.is_object() && invitation["link"].is_string()) << minted;
        const auto [taken, taken_status] = owner_post(b, "join", json{{"link", invitation["link"]}}.dump());
        ASSERT_EQ(taken_status, 200) << taken << logs();
        stop(b);
        stop(a);
        const auto name_in_book = [&](Side& side, const Side& of) {
            std::optional<std::string> named;
            on_side(side, [&](daemon::Daemon& d) {
                for (const auto& contact : daemon::book(d))
                    if (contact.did == of.person) named = contact.name;
            });
            return named;
        };
        ASSERT_TRUE(name_in_book(a, b)) << "B is in A's book after the redeem";
        const auto a_named = name_in_book(b, a);
        ASSERT_TRUE(a_named) << "A is in B's book after the take";
        b_names_a = *a_named;
        ASSERT_FALSE(b_names_a.empty()) << "the take keeps the name A's card gives";
        id = chats::chat_id(a.person, b.person);
    }
    // Runs `work` over the stopped side's profile on a runtime's blocking
    // thread, as the program makes spaces and writes rows: a new space is
    // opened at its door, which is withdrawn after.
    void on_runtime_of(Side& side, const std::function<void(daemon::Daemon&)>& work) {
        on_side(side, [&](daemon::Daemon& d) {
            daemon::Runtime runtime{2, 2};
            std::promise<void> done;
            runtime.blocking([&] {
                work(d);
                daemon::withdraw_door(d);
                done.set_value();
            });
            done.get_future().get();
        });
    }
    // The side's chat with this id, as the stopped profile keeps it.
    void read_chat(Side& side, Chat& chat) {
        on_side(side, [&](daemon::Daemon& d) {
            const auto found = daemon::chat_by_id(d, id);
            ASSERT_TRUE(found) << side.name << " keeps no chat " << id;
            chat.address = found->address;
            chat.record = found->record;
            const auto bytes = d.vault().get("cap/" + std::to_string(found->record.index));
            ASSERT_TRUE(bytes && bytes->size() == 32) << side.name << ": no key of the chat space";
            chat.cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
        });
    }
    std::string chat_way(const Side& side, const Chat& chat) const {
        return "wt://127.0.0.1:" + std::to_string(door_port(side)) + "/" + chat.address + "#" +
               base64url_encode(side.pin);
    }
    std::string sign_in_chat(const Side& side, const Chat& chat) {
        auto token = peer::sign_in(chat_way(side, chat), chat.address, *chat.cap,
                                   peer::Signer{side.person, std::nullopt, *side.person_key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message()) << logs();
        return token ? *token : std::string();
    }
    Answer ask_chat(const Side& side, const Chat& chat, const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(chat_way(side, chat), chat.address, *chat.cap, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    // A message row of the side's person, written through its own door.
    Answer say(const Side& side, const Chat& chat, const std::string& token, const std::string& row,
               const std::string& text) {
        const std::string key = std::string(chats::address_of(side.person)) + "/" + row;
        last_at[side.name] = ++clock_ms;
        const json value{{"at", clock_ms}, {"kind", "message"}, {"text", text}};
        return ask_chat(side, chat, "KV.PUT t/" + std::string(chats::k_table) + "/" + key + " s:" + token,
                        value.dump());
    }
    Rows rows_at(const Side& side, const Chat& chat, const std::string& token) {
        const auto [status, body] = ask_chat(side, chat, "KV.LIST t/" + std::string(chats::k_table) + "/ s:" + token);
        return listed_rows(status, body);
    }
    // The message rows of the table, by their keys inside it.
    static std::set<std::string> messages(const Rows& rows) {
        std::set<std::string> out;
        for (const auto& [key, value] : rows)
            if (value.find("\"message\"") != std::string::npos) out.insert(key);
        return out;
    }
    std::string mine(const Side& side, const std::string& row) const {
        return std::string(chats::address_of(side.person)) + "/" + row;
    }
    std::string got(const Side& side) const { return "got/" + std::string(chats::address_of(side.person)); }
    // The "at" of a listed row's value; 0 when it has none.
    static std::uint64_t at_of(const Rows& rows, const std::string& inner) {
        for (const auto& [key, value] : rows) {
            if (inside(key) != inner) continue;
            const json parsed = json::parse(value, nullptr, false);
            if (parsed.is_object() && parsed.contains("at") && parsed["at"].is_number_unsigned())
                return parsed["at"].get<std::uint64_t>();
        }
        return 0;
    }
    // Waits until both doors list the same rows: every wanted message, and
    // each person's delivered mark at least at the other's last message.
    bool level(const std::string& at_a, const std::string& at_b, const std::set<std::string>& wanted, Rows& on_a,
               Rows& on_b) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        const auto holds = [&](const Rows& rows) {
            std::set<std::string> inner;
            for (const auto& [key, value] : rows) inner.insert(inside(key));
            for (const auto& key : wanted)
                if (!inner.contains(key)) return false;
            return at_of(rows, got(a)) >= last_at[b.name] && at_of(rows, got(b)) >= last_at[a.name];
        };
        while (std::chrono::steady_clock::now() < until) {
            on_a = rows_at(a, a_chat, at_a);
            on_b = rows_at(b, b_chat, at_b);
            if (on_a == on_b && holds(on_a)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // A listed key without the table's prefix.
    static std::string inside(const std::string& key) {
        const std::string prefix = "t/" + std::string(chats::k_table) + "/";
        return key.starts_with(prefix) ? key.substr(prefix.size()) : key;
    }
    // Whether a file of the side's chat spaces holds the text; none before
    // the first chat is made.
    static bool in_chats(const Side& side, std::string_view text) {
        const auto root = side.folder() / "chats";
        std::error_code ignored;
        return std::filesystem::is_directory(root, ignored) && !file_holding(root, text).empty();
    }
    std::string logs() const {
        std::string out;
        for (const Side* side : {&a, &b})
            if (side->running) out += "\n" + side->name + ": " + side->running->err();
        return out;
    }
    // The port of the side's web server, which also takes the sealed
    // envelopes that another program of this computer reaches its door by.
    static std::uint16_t web_port(const Side& side) { return daemon::read_instance(side.folder()).value_or(0); }
    void restart_client() {
        peer::stop();  // the connections held to the doors before a restart
        peer::run_on(client.io);
    }

    Home a_home, b_home;
    std::string b_names_a;  // A's name in B's book, as the take kept it
    std::string id;
    Chat a_chat, b_chat;
    std::uint64_t clock_ms = 1'800'000'000'000;
    std::map<std::string, std::uint64_t> last_at;  // by side: the "at" of its last message
};

TEST_F(ChatProgram, TwoHomesChatAndCatchUp) {
    ASSERT_NO_FATAL_FAILURE(contacts_and_chat());
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);
    // Every message's text carries this; what goes to and from both
    // doors and web ports is watched from before the first is written
    // until both tables are level.
    const std::string secret = unguessable_text();
    const std::uint16_t b_web_before = web_port(b);
    LoopbackCapture wire({door_port(a), door_port(b), web_port(a), b_web_before});

    // A's first message: B's home makes its copy of the chat at the push.
    const std::string at_a = sign_in_chat(a, a_chat);
    ASSERT_FALSE(at_a.empty());
    ASSERT_EQ(say(a, a_chat, at_a, "1", "hello Bea " + secret).first, 200) << logs();
    ASSERT_TRUE(wait_for([&] { return in_chats(b, mine(a, "1")); })) << logs();

    stop(b);
    ASSERT_NO_FATAL_FAILURE(read_chat(b, b_chat));
    EXPECT_EQ(b_chat.record.name, b_names_a) << "named from B's book";
    EXPECT_EQ(b_chat.record.with, std::vector<std::string>{a.person});
    EXPECT_EQ(b_chat.record.chat, id);
    EXPECT_NE(b_chat.address, a_chat.address);

    // With B away, A's exchange says so, after the row it would push.
    const std::size_t said = a.running->err().size();
    ASSERT_EQ(say(a, a_chat, at_a, "2", "are you there " + secret).first, 200) << logs();
    const std::string away = "chat " + a_chat.address + ": could not reach their Tarnwick";
    EXPECT_TRUE(wait_for([&] { return a.running->err().find(away, said) != std::string::npos; })) << logs();

    ASSERT_NO_FATAL_FAILURE(run_open(b));
    wire.keep_port(door_port(b));
    wire.keep_port(web_port(b));
    const std::set<std::uint16_t> web_ports{web_port(a), web_port(b), b_web_before};
    restart_client();
    const std::string at_a2 = sign_in_chat(a, a_chat);
    const std::string at_b = sign_in_chat(b, b_chat);
    ASSERT_FALSE(at_a2.empty());
    ASSERT_FALSE(at_b.empty());

    // A burst from both sides at once.
    std::set<std::string> wanted{mine(a, "1"), mine(a, "2")};
    for (int n = 3; n <= 8; ++n) {
        const std::string row = std::to_string(n);
        EXPECT_EQ(say(a, a_chat, at_a2, row, "from Ann " + row + " " + secret).first, 200) << logs();
        EXPECT_EQ(say(b, b_chat, at_b, row, "from Bea " + row + " " + secret).first, 200) << logs();
        wanted.insert(mine(a, row));
        wanted.insert(mine(b, row));
    }
    Rows on_a, on_b;
    EXPECT_TRUE(level(at_a2, at_b, wanted, on_a, on_b)) << logs();
    wire.stop();
    EXPECT_EQ(messages(on_a).size(), wanted.size());
    // The text came over whole, and each delivered mark is of its kind.
    const json last_of_b = json::parse(on_a["t/" + std::string(chats::k_table) + "/" + mine(b, "8")], nullptr, false);
    EXPECT_EQ(last_of_b.value("text", ""), "from Bea 8 " + secret);
    for (const Side* side : {&a, &b}) {
        const json mark = json::parse(on_a["t/" + std::string(chats::k_table) + "/" + got(*side)], nullptr, false);
        EXPECT_EQ(mark.value("kind", ""), "got") << mark.dump();
    }

    stop(a);
    stop(b);

    // The messages went over the wire sealed, between the programs as
    // between this test and the doors. The test speaks to the doors
    // alone: what reached a web port came from the other program.
    if (wire.denied()) GTEST_SKIP() << "this machine: the wire was not watched: " << wire.why();
    ASSERT_TRUE(wire.capturing()) << wire.why();
    std::size_t between = 0;
    for (const auto& datagram : wire.kept()) between += web_ports.contains(datagram.to_port) ? 1u : 0u;
    EXPECT_GT(between, 0u) << "no datagram between the programs was seen";
    EXPECT_EQ(wire.dropped(), 0u) << "the capture missed datagrams";
    EXPECT_FALSE(wire.holds(secret)) << "a message's text was in the clear on the wire";
}

// Each starts the chat through the owner API: both land on one chat id, a
// double click on A leaves one chat space there, and A's message reaches
// B's chat.
TEST_F(ChatProgram, BothStartTheChatAndLandOnOneId) {
    ASSERT_NO_FATAL_FAILURE(contacts());
    for (Side* side : {&a, &b})
        on_side(*side, [](daemon::Daemon& d) {
            spill(d.dir() / "frames" / "chat_connect" / "frame.json", R"({"name":"Chat","kind":"chat"})");
            spill(d.dir() / "frames" / "chat_connect" / "public" / "index.html", "<p>chat</p>");
        });
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    const std::string to_b = json{{"did", b.person}}.dump();
    // Signed in first, so that the two starts share the one token.
    ASSERT_EQ(owner_ask(a, "GET", "chats").second, 200) << logs();
    auto first = std::async(std::launch::async, [&] { return owner_post(a, "chats", to_b); });
    auto second = std::async(std::launch::async, [&] { return owner_post(a, "chats", to_b); });
    const auto [one, one_status] = first.get();
    const auto [two, two_status] = second.get();
    ASSERT_EQ(one_status, 200) << one << logs();
    ASSERT_EQ(two_status, 200) << two << logs();
    EXPECT_EQ(json::parse(one)["address"], json::parse(two)["address"]);
    const auto [on_b, on_b_status] = owner_post(b, "chats", json{{"did", a.person}}.dump());
    ASSERT_EQ(on_b_status, 200) << on_b << logs();
    std::size_t folders = 0;
    for (const auto& entry : std::filesystem::directory_iterator(a.folder() / "chats"))
        if (entry.is_directory()) ++folders;
    EXPECT_EQ(folders, 1u) << "two starts at once make one chat space";
    stop(a);
    stop(b);
    ASSERT_NO_FATAL_FAILURE(read_chat(a, a_chat));
    ASSERT_NO_FATAL_FAILURE(read_chat(b, b_chat));
    EXPECT_EQ(a_chat.record.chat, id);
    EXPECT_EQ(b_chat.record.chat, id);
    EXPECT_EQ(a_chat.address, json::parse(one)["address"]);
    EXPECT_EQ(b_chat.address, json::parse(on_b)["address"]);

    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);
    const std::string at_a = sign_in_chat(a, a_chat);
    ASSERT_FALSE(at_a.empty());
    ASSERT_EQ(say(a, a_chat, at_a, "1", "hello from the start").first, 200) << logs();
    EXPECT_TRUE(wait_for([&] { return in_chats(b, mine(a, "1")); })) << logs();
}

TEST_F(ChatProgram, AStrangerAndRowsInTheOthersNameAreRefused) {
    ASSERT_NO_FATAL_FAILURE(contacts_and_chat());

    // A's own device writes a row in B's name into A's table, signed as
    // its rows are: A's exchange never pushes it, and sent by hand in a
    // CHAT.PUT it is not kept at B's home.
    const std::string forged_key = "t/" + std::string(chats::k_table) + "/" + mine(b, "forged");
    std::string forged_op;
    on_runtime_of(a, [&](daemon::Daemon& d) {
        const auto put = daemon::write_row_as(d, a_chat.address, forged_key, R"({"at":1,"kind":"message","text":"not Bea"})",
                                              std::nullopt);
        ASSERT_TRUE(put) << put.error().message;
        // The cells are read under the table's key, their keys inside it.
        const std::string table = "t/" + std::string(chats::k_table) + "/";
        (void)daemon::with_cells(d, a_chat.address, table, [&](std::span<const store::OpRef> ops, std::string_view) {
            for (const auto& op : ops)
                if (op.key == mine(b, "forged")) forged_op = op.to_json_text();
        });
    });
    ASSERT_FALSE(forged_op.empty());
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);
    const std::string at_a = sign_in_chat(a, a_chat);
    ASSERT_EQ(say(a, a_chat, at_a, "after", "hello again").first, 200) << logs();
    ASSERT_TRUE(wait_for([&] { return in_chats(b, mine(a, "after")); })) << logs();
    const std::string a_at_b = sign_in_home(b, b_home, a);
    ASSERT_FALSE(a_at_b.empty());
    EXPECT_EQ(ask_home(b, b_home, "CHAT.PUT " + id + " s:" + a_at_b, forged_op + "\n"), Answer(200, R"({"merged":0})")) << logs();

    // A stranger, not in B's book, in a chat of theirs with B and in A's.
    const auto stranger_key = hail::SigningKey::generate();
    const std::string stranger = "did:dht:" + stranger_key.address();
    const std::string theirs = chats::chat_id(stranger, b.person);
    const std::string at_stranger = sign_in_as(b, b_home, stranger, stranger_key);
    ASSERT_FALSE(at_stranger.empty());
    const std::pair<std::string, Answer> refused[] = {
        {"CHAT.PUT " + theirs + " s:" + at_stranger, {403, "a message comes from someone in your Book"}},
        {"CHAT.SYNC " + theirs + " 0 s:" + at_stranger, {403, "a chat is read by someone in your Book"}},
        {"CHAT.PUT " + id + " s:" + at_stranger, {403, "that chat is not between you"}},
        {"CHAT.SYNC " + id + " 0 s:" + at_stranger, {403, "that chat is not between you"}},
    };
    for (const auto& [line, answer] : refused) EXPECT_EQ(ask_home(b, b_home, line, ""), answer) << line;

    stop(a);
    stop(b);
    // B keeps one chat, A's real row in it and nothing in B's name that B
    // did not write.
    on_side(b, [&](daemon::Daemon& d) {
        const auto every = daemon::every_chat(d);
        ASSERT_EQ(every.size(), 1u);
        EXPECT_EQ(every[0].record.chat, id);
    });
    EXPECT_TRUE(in_chats(b, mine(a, "after")));
    EXPECT_TRUE(in_chats(a, mine(b, "forged"))) << "A's table holds the row in B's name";
    EXPECT_FALSE(in_chats(b, mine(b, "forged")));
}

// B's desktop notices while A writes, through B's owner API: what waited
// before the switch went on is never handed out, each new message of A's
// once, never to both of two readers at once, and nothing old after the
// switch goes off and on.
TEST_F(ChatProgram, DesktopNoticesOfTheOthersMessages) {
    ASSERT_NO_FATAL_FAILURE(contacts_and_chat());
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);
    const auto feed = [&] {
        const auto [body, status] = owner_ask(b, "GET", "os_notifications");
        EXPECT_EQ(status, 200) << body << logs();
        const json parsed = json::parse(body, nullptr, false);
        return parsed.is_array() ? parsed : json();
    };
    const auto switch_to = [&](bool on) {
        EXPECT_EQ(owner_ask(b, "PUT", "os_notify", json{{"on", on}}.dump()), std::make_pair(std::string(), 204)) << logs();
    };
    const std::string at_a = sign_in_chat(a, a_chat);
    ASSERT_FALSE(at_a.empty());
    // The messages carry the wall clock's time, which the switch's mark is
    // read against.
    const auto now_ms = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // Off: nothing, however much waits.
    clock_ms = now_ms() - 5000;
    ASSERT_EQ(say(a, a_chat, at_a, "1", "before").first, 200) << logs();
    ASSERT_TRUE(wait_for([&] { return in_chats(b, mine(a, "1")); })) << logs();
    EXPECT_EQ(feed(), json::array());
    switch_to(true);
    EXPECT_EQ(feed(), json::array()) << "what waited before the switch is never a notice";

    // A's next message: handed out once, in the words for a chat.
    clock_ms = now_ms();
    ASSERT_EQ(say(a, a_chat, at_a, "2", "hello").first, 200) << logs();
    json got;
    ASSERT_TRUE(wait_for([&] { return !(got = feed()).empty(); })) << logs();
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["kind"], "chat");
    EXPECT_EQ(got[0]["at"], last_at["A"]) << got.dump();
    // The chat listing's last message names no sender, so the words are
    // the ones for a chat without `last.name`.
    EXPECT_EQ(got[0]["text"], "New message") << got.dump();
    EXPECT_EQ(feed(), json::array()) << "a notice is handed out once";

    // Two readers at once while the next one arrives: between them, once.
    clock_ms = now_ms();
    ASSERT_EQ(say(a, a_chat, at_a, "3", "again").first, 200) << logs();
    json both = json::array();
    ASSERT_TRUE(wait_for([&] {
        std::future<json> first = std::async(std::launch::async, feed);
        std::future<json> second = std::async(std::launch::async, feed);
        for (const json& taken : {first.get(), second.get()})
            for (const json& notice : taken) both.push_back(notice);
        return !both.empty();
    })) << logs();
    ASSERT_EQ(both.size(), 1u) << both.dump();
    EXPECT_EQ(both[0]["at"], last_at["A"]);

    // Off and on again: what arrived before the switch went on is old, and
    // stays untold. The switch's mark is in whole seconds, and all from the
    // second it is set in counts as new: it goes on again once the wall
    // clock has left the second of A's last message.
    switch_to(false);
    clock_ms = now_ms() - 2000;
    ASSERT_EQ(say(a, a_chat, at_a, "4", "while off").first, 200) << logs();
    const std::string fourth = mine(a, "4");
    ASSERT_TRUE(wait_for([&] { return in_chats(b, "while off") || in_chats(b, fourth); })) << logs();
    EXPECT_EQ(feed(), json::array());
    const std::uint64_t told_second = std::max(last_at["A"], both[0]["at"].get<std::uint64_t>()) / 1000;
    while (now_ms() / 1000 <= told_second) std::this_thread::sleep_for(20ms);
    switch_to(true);
    EXPECT_EQ(feed(), json::array()) << "switching on again hands nothing old out";
    stop(a);
    stop(b);
}

}  // namespace
}  // namespace tarnwick::testing::chat_program_test
