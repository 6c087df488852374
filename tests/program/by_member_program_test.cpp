// Two real programs after B took A's link, so that each keeps the other in
// its book: presence between them on their change streams, A adding B to
// more spaces by member row (left at B's home, accepted there, and left
// again once B is back when B was away), and a second link taken by B's
// own device at B's home door. Nothing is written into either profile by
// the test but the public profile switched on while stopped.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "folder_snapshot.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::by_member_program_test {
namespace {

namespace fs = std::filesystem;
using MemberClock = std::chrono::steady_clock;

// Three ticks of the sync loop, then patience for a slow machine.
constexpr auto k_member_ticks = std::chrono::seconds(90);

// One program's change stream as the owner's page reads it: the token as
// the first message, then "*", then every notice, kept in order.
class ChangeStream {
public:
    ChangeStream(const std::string& web, const std::string& token) : ws_(io_) {
        const std::string port = web.substr(web.rfind(':') + 1);
        const std::string host = "127.0.0.1:" + port;
        boost::asio::ip::tcp::resolver resolver(io_);
        boost::system::error_code ec;
        // A stream that never opened reads as closed, so waits end at once.
        closed_ = true;
        boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port, ec), ec);
        if (ec) return;
        // The stream is the room's own: its Origin must name its host.
        namespace websocket = boost::beast::websocket;
        ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, "http://" + host);
        }));
        ws_.handshake(host, "/owner/api/stream", ec);
        if (ec) return;
        ws_.text(true);
        ws_.write(boost::asio::buffer(token), ec);
        if (ec) return;
        closed_ = false;
        reader_ = std::thread([this] {
            boost::beast::flat_buffer buffer;
            while (true) {
                buffer.clear();
                boost::system::error_code failed;
                ws_.read(buffer, failed);
                std::lock_guard lock(mutex_);
                if (failed) {
                    closed_ = true;
                    changed_.notify_all();
                    return;
                }
                std::string said = boost::beast::buffers_to_string(buffer.data());
                if (said.starts_with("usage ")) continue;
                heard_.push_back(std::move(said));
                changed_.notify_all();
            }
        });
    }
    ~ChangeStream() {
        boost::system::error_code ignored;
        if (ws_.next_layer().is_open()) ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        if (reader_.joinable()) reader_.join();
    }
    ChangeStream(const ChangeStream&) = delete;
    ChangeStream& operator=(const ChangeStream&) = delete;

    // Waits until a notice heard holds for `wanted`; false once the stream
    // closed or patience ran out without one.
    bool wait_for(const std::function<bool(const std::string&)>& wanted, std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return std::ranges::any_of(heard_, wanted) || closed_; }) &&
               std::ranges::any_of(heard_, wanted);
    }
    bool ready() { return wait_for([](const std::string& said) { return said == "*"; }, k_patience); }
    std::string said() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : heard_) out += line.substr(0, 300) + "\n";
        return out;
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
    bool closed_ = false;
};

// Whether a stream's notice is a presence view that shows `did` online.
bool shows_online(const std::string& said, const std::string& did) {
    constexpr std::string_view head = "presence ";
    if (!said.starts_with(head)) return false;
    const json notice = json::parse(said.substr(head.size()), nullptr, false);
    if (!notice.is_object() || !notice.contains("presence")) return false;
    for (const auto& contact : notice["presence"].value("contacts", json::array()))
        if (contact.value("did", "") == did) return contact.value("state", "") == "online";
    return false;
}

class ByMember : public TwoDaemons {
protected:
    // A restart gets a fresh sign-in at the owner API.
    void restart(Side& side) {
        stop(side);
        std::erase_if(owner_tokens, [&](const auto& kept) { return kept.first.starts_with(side.name); });
        ASSERT_NO_FATAL_FAILURE(run_open(side));
    }
    std::unique_ptr<ChangeStream> follow(Side& side) {
        const std::string web = web_base(*side.running);
        auto stream = std::make_unique<ChangeStream>(web, owner_token(web, env(side)));
        EXPECT_TRUE(stream->ready()) << side.name << ": " << stream->said();
        return stream;
    }
    json owner_json(Side& side, const std::string& method, const std::string& route, const std::string& body = {}) {
        const auto [said, status] = owner_ask(side, method, route, body);
        EXPECT_EQ(status, 200) << method << " " << route << ": " << said << logs();
        return json::parse(said, nullptr, false);
    }
    // A space made on A through its owner API: its address.
    std::string new_space(const std::string& name) {
        const json made = owner_json(a, "POST", "spaces", json{{"name", name}}.dump());
        EXPECT_TRUE(made.contains("address")) << made;
        return made.value("address", "");
    }
    void add_b(const std::string& at) {
        const json roster = owner_json(a, "POST", "spaces/" + at + "/members",
                                       json{{"did", b.person}, {"role", "collaborator"}, {"name", "B"}}.dump());
        EXPECT_NE(roster.dump().find(b.person), std::string::npos) << roster;
    }
    // B's waiting invitation into the space at `at`, or null.
    json waiting_on_b(const std::string& at) {
        const auto [said, status] = owner_ask(b, "GET", "invitations");
        if (status != 200) return nullptr;
        json found = nullptr;
        for (const auto& item : json::parse(said, nullptr, false))
            if (item.is_object() && item.value("address", "") == at) {
                EXPECT_TRUE(found.is_null()) << "two invitations into " << at << ": " << said;
                found = item;
            }
        return found;
    }
    bool until(const std::function<bool()>& done, std::chrono::seconds patience) {
        const auto end = MemberClock::now() + patience;
        while (MemberClock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return done();
    }
    // A's own folder of the space made under `name`.
    fs::path owned_named(const std::string& name) const {
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (!record.replica && record.name == name) return found;
        return {};
    }
    // B's copy of the space at `at`; empty while B keeps none.
    fs::path copy_of(const std::string& at) const {
        for (const auto& [found, record] : space::every(b.folder(), Env::system()))
            if (record.replica && record.replica->address == at) return found;
        return {};
    }
    // Waits until both folders hold the same files and hold `wanted`.
    bool level(const fs::path& owned, const fs::path& kept, const Snapshot& wanted, Snapshot& last) {
        return until(
            [&] {
                last = snapshot(owned);
                return last == snapshot(kept) &&
                       std::includes(last.begin(), last.end(), wanted.begin(), wanted.end());
            },
            k_member_ticks + k_patience);
    }
    bool names_b(const std::string& at) {
        const auto [members, status] = owner_ask(a, "GET", "spaces/" + at + "/members");
        const std::string entry = R"({"did":")" + b.person + R"(","role":"collaborator")";
        return status == 200 && members.find(entry) != std::string::npos;
    }

    // A's presence loop ticks every few seconds, so that a left invitation
    // is asked again soon (the programs inherit it, in test mode).
    ScopedEnv hurried{"TARNWICK1_TEST_PRESENCE_SECS", "5"};
};

TEST_F(ByMember, LeftAcceptedRetriedAndTakenAtHome) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    const json taken = join_by_invitation();
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("address", ""), address) << taken;
    peer::run_on(client.io);

    // Presence: the take made each the other's contact; a program that
    // starts greets its contacts, and the other's stream shows it online.
    // (Nobody was heard before, so each greeting is a change.)
    {
        auto on_a = follow(a);
        ASSERT_NO_FATAL_FAILURE(restart(b));
        EXPECT_TRUE(on_a->wait_for([&](const std::string& said) { return shows_online(said, b.person); }, k_patience))
            << on_a->said() << logs();
        auto on_b = follow(b);
        ASSERT_NO_FATAL_FAILURE(restart(a));
        EXPECT_TRUE(on_b->wait_for([&](const std::string& said) { return shows_online(said, a.person); }, k_patience))
            << on_b->said() << logs();
    }

    // By member row: A adds B to a second space; B's home keeps the
    // invitation, B accepts it and keeps a copy level with A's folder.
    const std::string second = new_space("Second");
    ASSERT_FALSE(second.empty());
    ASSERT_NO_FATAL_FAILURE(add_b(second));
    json waiting;
    ASSERT_TRUE(until([&] { return !(waiting = waiting_on_b(second)).is_null(); }, k_patience)) << logs();
    EXPECT_EQ(waiting.value("from", ""), a.person) << waiting;
    EXPECT_EQ(waiting.value("space", ""), "Second") << waiting;
    EXPECT_EQ(waiting.value("role", ""), "collaborator") << waiting;
    const auto [decided, decided_status] = owner_post(b, "invitations/" + second, R"({"accept":true})");
    ASSERT_EQ(decided_status, 200) << decided << logs();
    EXPECT_TRUE(waiting_on_b(second).is_null());
    EXPECT_TRUE(names_b(second)) << logs();
    const fs::path second_on_a = owned_named("Second");
    const fs::path second_on_b = copy_of(second);
    ASSERT_FALSE(second_on_a.empty());
    ASSERT_FALSE(second_on_b.empty()) << "B keeps no copy of " << second << logs();
    write(second_on_a / "for b.txt", "left at B's home");
    const Snapshot files = {{"for b.txt", hash_of("left at B's home")}};
    Snapshot seen;
    ASSERT_TRUE(level(second_on_a, second_on_b, files, seen))
        << "A: " << json(seen).dump() << "\nB: " << json(snapshot(second_on_b)).dump() << logs();

    // The retry: B is away when A adds B to a third space, so the leaving
    // fails and waits for the tick; B back, the tick leaves it once.
    stop(b);
    std::string home_at_b;
    std::optional<hail::CapabilityKey> home_key;
    on_device([&](daemon::Daemon& d) {
        const auto home = daemon::home_link(d);
        ASSERT_TRUE(home);
        home_at_b = home->first;
        auto keys = boot::read_home_link(home->first + ":" + home->second);
        ASSERT_TRUE(keys) << keys.error().message;
        home_key = keys->door_key;
    });
    const std::string third = new_space("Third");
    ASSERT_FALSE(third.empty());
    ASSERT_NO_FATAL_FAILURE(add_b(third));
    ASSERT_TRUE(a.running->wait_err(third + ": inviting " + b.person)) << logs();
    ASSERT_TRUE(until([&] { return a.running->err().find("; asked again at the tick") != std::string::npos; },
                      k_patience))
        << logs();
    ASSERT_NO_FATAL_FAILURE(restart(b));
    json left;
    ASSERT_TRUE(until([&] { return !(left = waiting_on_b(third)).is_null(); }, k_member_ticks + k_patience))
        << logs();
    EXPECT_EQ(left.value("from", ""), a.person) << left;
    EXPECT_EQ(left.value("space", ""), "Third") << left;

    // A second link, taken by B's own device at B's home door.
    const std::string fourth = new_space("Fourth");
    ASSERT_FALSE(fourth.empty());
    const json minted = owner_json(a, "POST", "spaces/" + fourth + "/invite", R"({"role":"collaborator"})");
    const std::string second_link = minted.value("link", "");
    ASSERT_FALSE(second_link.empty()) << minted;
    const std::string home_way = "wt://127.0.0.1:" + std::to_string(door_port(b)) + "/" + home_at_b + "#" +
                                 base64url_encode(b.pin);
    auto device = peer::sign_in(home_way, home_at_b, *home_key, peer::Signer{b.person, std::nullopt, *b.person_key});
    ASSERT_TRUE(device) << device.error().message() << logs();
    auto took = peer::wt::request(home_way, home_at_b, *home_key, "INVITE.TAKE s:" + *device, second_link);
    ASSERT_TRUE(took) << took.error().message();
    ASSERT_EQ(took->status, 200) << took->body << logs();
    const json took_json = json::parse(took->body, nullptr, false);
    EXPECT_EQ(took_json.value("address", ""), fourth) << took->body;
    EXPECT_EQ(took_json.value("from", ""), a.person) << took->body;
    EXPECT_TRUE(names_b(fourth)) << logs();
    // Written on B's copy this time, it reaches A's folder.
    const fs::path fourth_on_a = owned_named("Fourth");
    const fs::path fourth_on_b = copy_of(fourth);
    ASSERT_FALSE(fourth_on_a.empty());
    ASSERT_FALSE(fourth_on_b.empty()) << "B keeps no copy of " << fourth << logs();
    write(fourth_on_b / "from b.bin", std::string(9'000, 'b'));
    const Snapshot from_b = {{"from b.bin", hash_of(std::string(9'000, 'b'))}};
    ASSERT_TRUE(level(fourth_on_a, fourth_on_b, from_b, seen))
        << "A: " << json(seen).dump() << "\nB: " << json(snapshot(fourth_on_b)).dump() << logs();

    // Left once: the invitation into the third space is still the one the
    // tick left, and A keeps nothing more to leave.
    EXPECT_EQ(waiting_on_b(third), left);
    stop(b);
    stop(a);
    on_owner([&](daemon::Daemon& d) {
        // (A's rows read at all: its book holds B.)
        EXPECT_FALSE(daemon::me_rows(d, "me/contact/").empty());
        EXPECT_TRUE(daemon::me_rows(d, "me/telling/").empty()) << json(daemon::me_entries(d, "me/telling/")).dump();
    });
}

}  // namespace
}  // namespace tarnwick::testing::by_member_program_test
