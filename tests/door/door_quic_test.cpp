// The door over real QUIC on loopback: sessions by path, link proofs, the
// rotation grace, a second space on one connection, a watch, and the
// connection that asks nothing.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "door/endpoint.hpp"
#include "door/session_view.hpp"
#include "frames/manifest.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "net/net_test_util.hpp"
#include "open_sockets.hpp"
#include "sealing.hpp"
#include "substrate/proof.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::door::door_quic_test {
namespace {

using tarnwick::testing::key_of;

using namespace net::test;
using namespace std::chrono_literals;

const std::string k_space = "spaceone";
const std::string k_other = "spacetwo";

std::string proof_for(const hail::CapabilityKey& key, const std::string& address) {
    return base64url_encode(*key.seal(as_bytes("open"), as_bytes(address)));
}

struct DoorQuic : ::testing::TestWithParam<std::string> {
    Runner run;
    boost::asio::thread_pool pool{2};
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env{1'700'000'000'000};
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::shared_ptr<ServedSpaces> served = std::make_shared<ServedSpaces>();
    std::shared_ptr<LiveSpace> one, two;
    std::optional<Door> door;
    std::string member;
    // While closed, requests handed to the blocking threads wait there: an
    // answer that takes its time.
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool gate_closed = false;

    void close_gate() {
        std::lock_guard lock(gate_mutex);
        gate_closed = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(gate_mutex);
            gate_closed = false;
        }
        gate_opened.notify_all();
    }

    std::shared_ptr<LiveSpace> raise(const std::string& address, std::optional<hail::CapabilityKey> key) {
        const auto folder = temp.path() / address;
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        EXPECT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""}}}, key,
            nullptr, env);
        auto live = std::make_shared<LiveSpace>(address, "door", "did:dht:person", folder, space::Space{},
                                                std::make_shared<RowStore>(std::move(*rows)), std::move(access),
                                                daemon, key);
        daemon->spaces[address] = live;
        std::lock_guard lock(served->mutex);
        served->spaces[address] = live;
        return live;
    }

    void SetUp() override {
        one = raise(k_space, key_of(1));
        two = raise(k_other, key_of(9));
        member = one->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
        auto opened = Door::open(run.io, served, 0, {"localhost", "127.0.0.1", "::1"}, test_cert(),
                                 [this](std::function<void()> work) {
                                     boost::asio::post(pool, [this, work = std::move(work)] {
                                         {
                                             std::unique_lock lock(gate_mutex);
                                             gate_opened.wait(lock, [this] { return !gate_closed; });
                                         }
                                         work();
                                     });
                                 });
        ASSERT_TRUE(opened) << opened.error().message;
        door = *opened;
        door->serve();
    }
    void TearDown() override {
        open_gate();
        door->close();
        pool.join();
    }

    Result<net::Session> connect(const std::string& path) {
        std::promise<Result<net::Session>> p;
        auto f = p.get_future();
        const std::string host = GetParam() == "::1" ? "[::1]" : GetParam();
        net::connect(run.io, "https://" + host + ":" + std::to_string(door->port()) + path,
                     net::ClientOptions{test_pin()}, [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
        return await(f);
    }

    static std::string status_of(const std::string& reply) { return reply.substr(0, 3); }
    // The JSON body of a 200 reply, or null.
    static json json_of(const std::string& reply) {
        const auto newline = reply.find('\n');
        if (!reply.starts_with("200 ") || newline == std::string::npos) return nullptr;
        return json::parse(reply.substr(newline + 1), nullptr, false);
    }
    static std::string text_reply(int status, const std::string& body) {
        return std::to_string(status) + " " + std::to_string(body.size()) + " text/plain\n" + body;
    }
};

TEST_P(DoorQuic, PathsProofsAndRotation) {
    EXPECT_FALSE(connect("/nosuch"));
    auto session = connect("//" + k_space + "//");
    ASSERT_TRUE(session) << session.error().message;

    EXPECT_EQ(ask(*session, "NOSUCH\n"), text_reply(401, "link required"));
    EXPECT_EQ(status_of(ask(*session, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");
    EXPECT_EQ(ask(*session, "NOSUCH\n"), text_reply(400, "bad request"));
    EXPECT_EQ(ask(*session, "a:" + k_space + " NOSUCH\n"), text_reply(400, "bad request"));

    // Another space on the same connection: proved with its own link.
    EXPECT_EQ(ask(*session, "a:" + k_other + " BOOK\n"), text_reply(403, "that space was not proved on this connection"));
    EXPECT_EQ(ask(*session, "a:" + k_other + " HELLO o:" + proof_for(key_of(1), k_other) + "\n"),
              text_reply(403, "this link does not open that space"));
    EXPECT_EQ(status_of(ask(*session, "a:" + k_other + " HELLO o:" + proof_for(key_of(9), k_other) + "\n")), "200");
    EXPECT_EQ(ask(*session, "a:" + k_other + " BOOK\n"), text_reply(404, "no list here"));
    EXPECT_EQ(ask(*session, "a:nowhere BOOK\n"), text_reply(404, "no space at that address here"));

    // The key turns over: the held connection counts as rotated for the grace.
    one->access->rotate_to(key_of(2));
    EXPECT_EQ(ask(*session, "BOOK\n"), text_reply(403, "this link was rotated"));
    EXPECT_EQ(ask(*session, "BOOK s:" + member + "\n"), text_reply(404, "no list here"));
    env.advance(600s);
    EXPECT_EQ(ask(*session, "BOOK s:" + member + "\n"), text_reply(401, "link required"));
    // A proof that opens nothing clears the link; a good one sets it again.
    EXPECT_EQ(status_of(ask(*session, "HELLO o:" + proof_for(key_of(2), k_space) + "\n")), "200");
    EXPECT_EQ(ask(*session, "BOOK\n"), text_reply(404, "no list here"));
    EXPECT_EQ(ask(*session, "HELLO o:AAAA\n"), text_reply(401, "link required"));
    EXPECT_EQ(ask(*session, "BOOK\n"), text_reply(401, "link required"));
}

// The door holds its port twice (the server's handle and the one its
// certificate's rotation keeps); a program started later must hold neither.
TEST_P(DoorQuic, ItsPortIsNotPassedOnToProgramsStartedLater) {
    int held = 0;
    for (const auto& [fd, socket] : tarnwick::testing::open_sockets()) {
        sockaddr_storage at{};
        socklen_t size = sizeof at;
        if (socket.type != SOCK_DGRAM || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) continue;
        const std::uint16_t port = at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                                             : reinterpret_cast<sockaddr_in*>(&at)->sin_port;
        if (ntohs(port) != door->port()) continue;
        ++held;
        EXPECT_TRUE(socket.closes_on_exec) << "descriptor " << fd;
    }
    EXPECT_EQ(held, 2);
}

TEST_P(DoorQuic, AWatchSeesANewRow) {
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session);
    ASSERT_EQ(status_of(ask(*session, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");
    std::promise<std::string> line;
    auto got = line.get_future();
    std::promise<void> started;
    auto header = started.get_future();
    // Held here; the reads see it weakly, so nothing keeps itself alive.
    auto reader = std::make_shared<std::function<void()>>();
    session->open_stream([&](Result<net::Stream> s) {
        ASSERT_TRUE(s);
        s->write(to_bytes("KV.WATCH t/notes/ s:" + member + "\n"), [&, s = *s](Result<void>) mutable {
            s.finish();
            auto seen = std::make_shared<std::string>();
            auto told = std::make_shared<bool>(false);
            std::weak_ptr<std::function<void()>> again = reader;
            *reader = [&, s, seen, told, again]() mutable {
                s.read(4096, [&, seen, told, again](Result<net::Chunk> chunk) {
                    if (!chunk) return line.set_value("ended: " + chunk.error().message);
                    seen->append(as_text(chunk->data));
                    if (!*told && seen->find('\n') != std::string::npos) {
                        *told = true;
                        started.set_value();
                    }
                    if (auto at = seen->find("\"key\":\"t/notes/a\""); at != std::string::npos)
                        return line.set_value(*seen);
                    if (chunk->fin) return line.set_value("finished: " + *seen);
                    if (auto next = again.lock()) (*next)();
                });
            };
            (*reader)();
        });
    });
    ASSERT_EQ(header.wait_for(k_hang), std::future_status::ready);
    auto table = one->shelf(Shelf{Shelf::Table{"notes"}});
    ASSERT_TRUE(table);
    ASSERT_TRUE((*table)->lock()->put("member:did:dht:ed", "a", "1"));
    const std::string seen = await(got);
    EXPECT_TRUE(seen.starts_with("200 -1 application/x-ndjson\n{")) << seen;
    EXPECT_NE(seen.find("\"key\":\"t/notes/a\""), std::string::npos) << seen;
}

TEST_P(DoorQuic, AConnectionThatAsksNothingIsClosed) {
    door->ask_within(100ms);
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session);
    std::promise<std::string> closed;
    auto f = closed.get_future();
    session->on_closed([&](Error e) { closed.set_value(e.message); });
    EXPECT_NE(await(f).find("asked nothing"), std::string::npos);
}

TEST_P(DoorQuic, AFloodFromOneAddressStaysWithinItsBoundAndOthersAreServed) {
    // Connections from one address, each holding streams whose bodies stay
    // unfinished, and a run of sign-ins from the same address. What the door
    // holds stays within the bound its budget names, the address gets its
    // share of sign-ins and no more, and another client is served meanwhile.
    // Once the bodies end, every request is answered and nothing stays held.
    constexpr std::size_t k_budget = 16 * 1024;
    constexpr int k_conns = 8;
    constexpr std::size_t k_streams = 4;
    const std::string request = "NOSUCH\n" + std::string(64 * 1024, 'x');
    door->request_budget(k_budget);
    door->read_within(std::chrono::hours(1));  // only the requester ends a request here
    const HeldRequests& held = door->held_requests();

    std::vector<net::Session> flood;
    std::vector<net::Stream> open;  // kept: a stream whose last handle goes is abandoned
    for (int i = 0; i < k_conns; ++i) {
        auto session = connect("/" + k_space);
        ASSERT_TRUE(session) << session.error().message;
        for (std::size_t j = 0; j < k_streams; ++j) {
            std::promise<Result<net::Stream>> opened;
            auto f = opened.get_future();
            session->open_stream([&opened, &request](Result<net::Stream> s) {
                if (s) s->write(to_bytes(request), [](Result<void>) {});
                opened.set_value(std::move(s));
            });
            auto stream = await(f);
            ASSERT_TRUE(stream) << stream.error().message;
            open.push_back(*stream);
        }
        flood.push_back(*session);
    }
    // Each connection's oldest stream reads its whole request past the budget.
    ASSERT_TRUE(held.wait_until([&](std::size_t now) { return now >= k_conns * request.size(); }, k_hang))
        << held.held();

    // Sign-ins from the flooding address, on a connection of its own: the
    // flooded ones have their budget spent.
    const auto visitor = hail::SigningKey::generate();
    const std::string visitor_did = "did:dht:" + visitor.address();
    const std::string audience = hail::person::door_audience(k_space, hash_text(door->certificate().hash()));
    int made = 0;
    auto hello = [&] {
        const std::string nonce = std::to_string(env.now_ms()) + "-" + std::to_string(++made);
        return "HELLO " + visitor_did + " " + nonce + " " + hail::person::prove(visitor, audience, nonce) + "\n";
    };
    auto signing = connect("/" + k_space);
    ASSERT_TRUE(signing) << signing.error().message;
    ASSERT_EQ(status_of(ask(*signing, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");
    std::size_t signed_in = 0;
    for (std::size_t i = 0; i < k_nonces_per_peer + 6; ++i) {
        const std::string reply = ask(*signing, hello());
        if (status_of(reply) == "200") {
            ++signed_in;
        } else {
            EXPECT_EQ(reply, text_reply(401, std::string(k_nonce_flood))) << i;
        }
    }
    EXPECT_EQ(signed_in, k_nonces_per_peer);

    const std::string other_host = GetParam() == "::1" ? "127.0.0.1" : "[::1]";
    std::promise<Result<net::Session>> p;
    auto f = p.get_future();
    net::connect(run.io, "https://" + other_host + ":" + std::to_string(door->port()) + "/" + k_space,
                 net::ClientOptions{test_pin()}, [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
    auto other = await(f);
    ASSERT_TRUE(other) << other.error().message;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(*other, "NOSUCH\n"), text_reply(401, "link required"));
    ASSERT_EQ(status_of(ask(*other, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");
    EXPECT_EQ(status_of(ask(*other, hello())), "200");

    // The flood's connections at their bound, and the two small ones at theirs.
    const std::size_t bound = k_conns * held_bound(k_budget, k_streams, request.size()) +
                              2 * held_bound(k_budget, 1, hello().size());
    EXPECT_LE(held.peak(), bound);

    // The bodies end: every held request is answered, in turn.
    std::mutex mutex;
    std::vector<std::string> answers;
    std::promise<void> all;
    auto all_answered = all.get_future();
    for (auto& stream : open) {
        stream.finish();
        read_all(stream, std::make_shared<Bytes>(), [&](Result<Body> r) {
            std::lock_guard lock(mutex);
            answers.push_back(r ? std::string(as_text(**r)) : r.error().message);
            if (answers.size() == open.size()) all.set_value();
        });
    }
    await(all_answered);
    for (const auto& answer : answers) EXPECT_EQ(answer, text_reply(401, "link required"));
    EXPECT_TRUE(held.wait_until([](std::size_t now) { return now == 0; }, k_hang)) << held.held();
    EXPECT_EQ(ask(flood.front(), "NOSUCH\n"), text_reply(401, "link required"));
}

TEST_P(DoorQuic, HelloWithADidSignsInOnce) {
    const auto visitor = hail::SigningKey::generate(), ed = hail::SigningKey::generate();
    const std::string visitor_did = "did:dht:" + visitor.address(), ed_did = "did:dht:" + ed.address();
    one->access->roster.set(roles::MemberList{{roles::Member{ed_did, roles::Role::collaborator, ""}}});
    const std::string audience = hail::person::door_audience(k_space, hash_text(door->certificate().hash()));
    int made = 0;
    auto hello = [&](const hail::SigningKey& key, const std::string& did, std::int64_t age_ms = 0,
                     std::optional<std::string> nonce = std::nullopt) {
        if (!nonce) nonce = std::to_string(static_cast<std::int64_t>(env.now_ms()) - age_ms) + "-" + std::to_string(++made);
        return "HELLO " + did + " " + *nonce + " " + hail::person::prove(key, audience, *nonce) + "\n";
    };
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(status_of(ask(*session, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");

    const std::string nonce = std::to_string(env.now_ms()) + "-once";
    const json signed_in = json_of(ask(*session, hello(visitor, visitor_did, 0, nonce)));
    ASSERT_TRUE(signed_in.is_object());
    EXPECT_EQ(signed_in["did"], visitor_did);
    EXPECT_EQ(signed_in["me"]["did"], visitor_did);
    EXPECT_TRUE(signed_in.contains("space"));
    EXPECT_EQ(signed_in["door"], "door");
    EXPECT_EQ(signed_in["token"].get<std::string>().size(), 43u);

    EXPECT_EQ(ask(*session, hello(visitor, visitor_did, 0, nonce)), text_reply(401, "that sign-in was already used"));
    EXPECT_EQ(ask(*session, hello(visitor, visitor_did, 300'001)),
              text_reply(401, "clock " + std::to_string(env.now_ms())));

    // After a rotation the held connection signs in only people with a role,
    // and only for the grace.
    one->access->rotate_to(key_of(2));
    EXPECT_EQ(ask(*session, hello(visitor, visitor_did)), text_reply(403, "this link was rotated"));
    EXPECT_EQ(json_of(ask(*session, hello(ed, ed_did)))["did"], ed_did);
    env.advance(600s);
    EXPECT_EQ(ask(*session, hello(ed, ed_did)), text_reply(401, "link required"));
}

// While the spaces are still opening, an address not served yet is "not
// yet" (503), not "not here" (404); once opened it is served, and once the
// opening is over an unknown address is 404 again.
TEST_P(DoorQuic, ASpaceStillOpeningIsNotYetRatherThanNotServed) {
    const std::string later = "spacelater";
    set_opening(*served, true);
    auto early = connect("/" + later);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "the session was refused with status 503");
    EXPECT_EQ(early.error().kind, ErrorKind::unavailable);
    EXPECT_TRUE(connect("/" + k_space)) << "a space already open is served meanwhile";

    raise(later, key_of(3));
    set_opening(*served, false);
    auto opened = connect("/" + later);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(status_of(ask(*opened, "HELLO o:" + proof_for(key_of(3), later) + "\n")), "200");
    auto unknown = connect("/nosuch");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "the session was refused with status 404");
    EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
}

TEST_P(DoorQuic, AConnectionToASpaceNoLongerServedCloses) {
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session);
    std::promise<std::string> closed;
    auto f = closed.get_future();
    session->on_closed([&](Error e) { closed.set_value(e.message); });
    EXPECT_EQ(ask(*session, "NOSUCH\n"), text_reply(401, "link required"));
    auto other = connect("/" + k_other);
    ASSERT_TRUE(other);
    EXPECT_EQ(ask(*other, "NOSUCH\n"), text_reply(401, "link required"));

    stop_serving(*served, k_space);
    EXPECT_NE(await(f).find("not served here"), std::string::npos);
    EXPECT_EQ(ask(*other, "NOSUCH\n"), text_reply(401, "link required"));
}

TEST_P(DoorQuic, RequestsPastTheBudgetAreAnsweredInTurn) {
    // Each request alone outgrows the connection's budget: every one is
    // still answered, so what an answered request held is given back.
    door->request_budget(64);
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ask(*session, "NOSUCH\n" + std::string(9'000, 'b')), text_reply(401, "link required")) << i;
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < 10; ++i)
        together.push_back(std::async(std::launch::async, [&] { return ask(*session, "NOSUCH\n" + std::string(9'000, 'b')); }));
    for (auto& answer : together) EXPECT_EQ(answer.get(), text_reply(401, "link required"));
}

TEST_P(DoorQuic, ARequestWhoseBytesStopComingIsAnsweredInTime) {
    // The request's first bytes come, its end never does: the door answers
    // 408 once the read has waited its time, and the connection goes on.
    door->read_within(200ms);
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    std::promise<std::string> p;
    auto f = p.get_future();
    net::Stream kept;  // not finished, and not abandoned either
    session->open_stream([&p, &kept](Result<net::Stream> s) {
        if (!s) return p.set_value(s.error().message);
        kept = *s;
        s->write(to_bytes("KV.GET t/no"), [s = *s, &p](Result<void>) mutable {
            read_all(s, std::make_shared<Bytes>(),
                     [&p](Result<Body> r) { p.set_value(r ? std::string(as_text(**r)) : r.error().message); });
        });
    });
    EXPECT_EQ(await(f), text_reply(408, "the request never finished"));
    EXPECT_EQ(ask(*session, "NOSUCH\n"), text_reply(401, "link required"));
}

TEST_P(DoorQuic, ARequestHeldBackByTheBudgetIsNotTimedOutForIt) {
    // The first request holds the connection's budget and keeps sending
    // well past the read time; the second, whole and waiting for room all
    // that while, is answered when the first has ended, not refused as late:
    // the wait was the door's, not the peer's.
    door->request_budget(64);
    door->read_within(200ms);
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    std::promise<net::Stream> opened;
    auto first_opened = opened.get_future();
    session->open_stream([&opened](Result<net::Stream> s) {
        if (s) opened.set_value(*s);
    });
    net::Stream first = await(first_opened);
    first.write(to_bytes("NOSUCH\n" + std::string(100, 'a')), [](Result<void>) {});
    std::this_thread::sleep_for(50ms);  // so that the first is the budget's holder
    auto second = std::async(std::launch::async, [&] { return ask(*session, "NOSUCH\n"); });
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        first.write(to_bytes("a"), [](Result<void>) {});
    }
    first.finish();
    std::promise<std::string> first_answer;
    auto first_answered = first_answer.get_future();
    read_all(first, std::make_shared<Bytes>(), [&first_answer](Result<Body> r) {
        first_answer.set_value(r ? std::string(as_text(**r)) : r.error().message);
    });
    EXPECT_EQ(second.get(), text_reply(401, "link required"));
    await(first_answered);
}

TEST_P(DoorQuic, AReadStarvedWhileTheDoorAnswersIsNotTimedOutForIt) {
    // The first request is the budget's oldest holder and still sending; a
    // second, whole, takes nearly all the rest and is answered slowly. Two
    // more, held back by the budget from their first piece, fill the connection's
    // window with bytes the door does not read, so the first's last byte
    // cannot come until the answer lets the budget go: that wait is the
    // door's, and the first is answered, not refused as late.
    constexpr std::size_t k_mib = 1024 * 1024;
    door->request_budget(6 * k_mib + 1024);
    door->read_within(1s);
    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    std::promise<net::Stream> opened;
    auto first_opened = opened.get_future();
    session->open_stream([&opened](Result<net::Stream> s) {
        if (s) opened.set_value(*s);
    });
    net::Stream first = await(first_opened);
    const std::string begun = "NOSUCH\n" + std::string(10, 'a');
    first.write(to_bytes(begun), [](Result<void>) {});
    const auto held_at_least = [&](std::size_t bytes) {
        return door->held_requests().wait_until([bytes](std::size_t held) { return held >= bytes; }, 20s);
    };
    ASSERT_TRUE(held_at_least(begun.size()));

    close_gate();
    // The first keeps sending a byte now and then until the door holds
    // streams back, so that only the door's wait, not how long the others
    // take to arrive, can outlast its read time.
    std::atomic<std::size_t> trickled = 0;
    std::atomic<bool> trickling = true;
    auto trickle = std::async(std::launch::async, [&] {
        while (trickling) {
            first.write(to_bytes("a"), [](Result<void>) {});
            ++trickled;
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::string slow = "NOSUCH\n" + std::string(6 * k_mib, 'b');
    auto answered_slowly = std::async(std::launch::async, [&] { return ask(*session, slow); });
    ASSERT_TRUE(door->held_requests().wait_until(
        [&](std::size_t held) { return held >= begun.size() + slow.size() + trickled; }, 60s));
    std::vector<std::future<std::string>> held_back;
    for (int i = 0; i < 2; ++i)
        held_back.push_back(std::async(std::launch::async, [&] {
            return ask(*session, "NOSUCH\n" + std::string(4 * k_mib + k_mib / 2, 'c'));
        }));
    const bool holding = door->held_requests().wait_held_back(1, 60s);
    trickling = false;
    trickle.get();
    ASSERT_TRUE(holding);
    std::this_thread::sleep_for(300ms);  // for the held-back bytes to fill the window
    first.write(to_bytes("a"), [](Result<void>) {});
    first.finish();
    std::promise<std::string> first_answer;
    auto first_answered = first_answer.get_future();
    read_all(first, std::make_shared<Bytes>(), [&first_answer](Result<Body> r) {
        first_answer.set_value(r ? std::string(as_text(**r)) : r.error().message);
    });
    // Well past the read time, the answer still under way.
    EXPECT_EQ(first_answered.wait_for(2500ms), std::future_status::timeout);
    open_gate();
    const std::string link_required = text_reply(401, "link required");
    EXPECT_EQ(await(first_answered), link_required);
    EXPECT_EQ(answered_slowly.get(), link_required);
    for (auto& answer : held_back) EXPECT_EQ(answer.get(), link_required);
}

// MANIFEST shows a running session's parsed manifest: alone for a frame of
// the space's own files, with the listed files (at most 256) for one of the
// library; a member may ask, a stranger to a members' space may not.
TEST_P(DoorQuic, ManifestOfARunningSession) {
    namespace fs = std::filesystem;
    const fs::path library = temp.path() / "library" / "notes";
    tarnwick::testing::spill(library / "frame.json",
                             R"({"name":"Notes","frame_type":"tandem","data":"read","kind":"space"})");
    for (int i = 0; i < 300; ++i) tarnwick::testing::spill(library / ("page" + std::to_string(1000 + i) + ".html"), "p");
    const fs::path own = one->folder / "apps" / "own";
    tarnwick::testing::spill(own / "frame.json", R"({"name":"Own","licensed_under_cc0":true})");

    auto add_run = [&](std::string id, const fs::path& folder) {
        auto parsed = library::Manifest::load(folder);
        ASSERT_TRUE(parsed) << parsed.error().message;
        auto run = std::make_shared<FrameRun>();
        run->id = std::move(id);
        run->source = folder.string();
        run->detail = folder.string();
        run->parsed = std::make_shared<const library::Manifest>(*parsed);
        run->manifest = std::make_shared<const SessionManifest>(session_manifest(*parsed, ""));
        one->runs.write([&](std::vector<std::shared_ptr<FrameRun>>& runs) { runs.push_back(run); });
    };
    add_run("libsession", library);
    add_run("ownsession", own);
    one->space.write([](space::Space& record) {
        space::Session of_library;
        of_library.id = "libsession";
        of_library.frame = "notes";
        space::Session of_files;
        of_files.id = "ownsession";
        of_files.frame = "own";
        of_files.path = "apps/own";
        record.sessions.push_back(of_library);
        record.sessions.push_back(of_files);
    });

    auto session = connect("/" + k_space);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(status_of(ask(*session, "HELLO o:" + proof_for(key_of(1), k_space) + "\n")), "200");

    const json lib = json_of(ask(*session, "MANIFEST libsession s:" + member + "\n"));
    ASSERT_TRUE(lib.is_object()) << lib;
    EXPECT_EQ(lib["name"], "Notes");
    EXPECT_EQ(lib["frame_type"], "Tandem");
    EXPECT_EQ(lib["data"], "read");
    EXPECT_EQ(lib["kind"], "space");
    EXPECT_EQ(lib["hash"].get<std::string>().size(), 67u);
    ASSERT_TRUE(lib["files"].is_array());
    EXPECT_EQ(lib["files"].size(), 256u);
    EXPECT_EQ(lib["files"][0]["path"], "frame.json");

    // Named with f: instead, and a frame of the space's own files: no files.
    const json mine = json_of(ask(*session, "MANIFEST f:ownsession s:" + member + "\n"));
    ASSERT_TRUE(mine.is_object()) << mine;
    EXPECT_EQ(mine["name"], "Own");
    EXPECT_EQ(mine["licensed_under_cc0"], true);
    EXPECT_FALSE(mine.contains("files"));
    EXPECT_FALSE(mine.contains("data"));

    EXPECT_EQ(ask(*session, "MANIFEST nosuch s:" + member + "\n"),
              text_reply(404, "name a frame: MANIFEST <id>, or f:<id>"));
    // A stranger to a space kept for its members is not shown its sessions.
    one->access->tier.set(space::Tier::members);
    EXPECT_EQ(ask(*session, "MANIFEST libsession\n"), text_reply(403, "members only"));
    EXPECT_EQ(status_of(ask(*session, "MANIFEST libsession s:" + member + "\n")), "200");
}

INSTANTIATE_TEST_SUITE_P(Loopback, DoorQuic, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? std::string("v6") : std::string("v4"); });

}  // namespace
}  // namespace tarnwick::door
