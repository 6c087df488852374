// The bridge against a test reflector: a loopback WebSocket server, driven
// one message at a time by the test.

#include "door/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "door/sealed.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "sealing.hpp"
#include "temp_folder.hpp"
#include "viewer_space.hpp"

namespace tarnwick::door::bridge::bridge_test {
namespace {

using tarnwick::testing::key_of;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Ws = beast::websocket::stream<tcp::socket>;

std::string be(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Each byte goes through unsigned char first. Where char is signed, 0xff would otherwise widen to
// 0xffffffff and spoil the higher bytes.
std::uint32_t read_be(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// One whole message the daemon sent to a visitor.
struct Got {
    // The number counts messages on the wire, while the id names the request being answered.
    std::uint32_t visitor = 0, number = 0, id = 0;
    std::uint8_t kind = 0;
    std::string payload;
};

// Three parties run at once: the test thread plays the reflector with blocking calls, runner
// drives the bridge on bridge_io, and pool takes the jobs that may block.
struct BridgeTest : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env;
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::shared_ptr<ServedSpaces> served = std::make_shared<ServedSpaces>();
    std::shared_ptr<LiveSpace> live;
    std::string viewer;

    asio::io_context reflector_io;
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so the bridge
    // can connect before accept() is called.
    tcp::acceptor acceptor{reflector_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::io_context bridge_io;
    asio::thread_pool pool{4};
    std::thread runner;
    std::promise<Result<void>> ended;
    std::future<Result<void>> ended_future = ended.get_future();

    // The live-link answer waits until the test lets it go.
    std::promise<void> let_live_go;
    // Shared, so that several live-link jobs can wait on it; once let go, the gate stays open for
    // the rest of the test.
    std::shared_future<void> live_gate = let_live_go.get_future().share();
    // Filled on pool threads without a lock, so ask live-link questions one at a time and read
    // this only after the reply has come.
    std::vector<std::string> live_words;
    std::atomic<int> live_closes{0};  // close questions the bridge asked for

    void SetUp() override {
        // A fatal failure in the helper only leaves the helper; the macro makes SetUp stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(testing::serve_viewer_space(temp.path(), daemon, *served, live, viewer));
    }
    void TearDown() override {
        // Returns only when bridge_io has no work left, so a test that calls start() must bring
        // the bridge to its end first. A test that never starts it has nothing to join.
        if (runner.joinable()) runner.join();
        // Waits for jobs still running, since they use members of this fixture.
        pool.join();
    }

    Inputs inputs(std::string url) {
        Inputs in;
        in.url = std::move(url);
        in.door_name = "reflect:7";
        in.wake.fill(0x5a);
        in.spaces = served;
        in.daemon = daemon;
        // Keeps blocking work off the bridge's own thread; otherwise the live-link job waiting at
        // the gate would hold up every visitor.
        in.run_blocking = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
        in.livelink = [this](std::string_view word, std::string_view payload, std::optional<Instant>& last,
                             bool& closed) {
            live_gate.wait();
            live_words.emplace_back(word);
            // The payload "last" plays an answer that closes the link.
            closed = payload == "last";
            // last is empty on the first try and set below, so ":again" in a later answer shows
            // that the bridge kept it between requests.
            std::string answer = "answer:" + std::string(payload) + (last ? ":again" : "");
            last = env.steady_now();
            return answer;
        };
        in.live_closed = [this] { ++live_closes; };
        in.env = &env;
        // Ticks come every 10 ms of real time, while idleness is measured on env's clock, so tests
        // need not wait for minutes.
        in.tick = 10ms;
        return in;
    }
    void start(Inputs in) {
        // Must come before the thread starts: bridge_io.run() returns at once when no work is
        // queued.
        run(bridge_io, std::move(in), [this](Result<void> result) { ended.set_value(std::move(result)); });
        runner = std::thread([this] { bridge_io.run(); });
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/bridge/7"; }

    // Accepts the bridge and checks its wake token.
    std::unique_ptr<Ws> accept() {
        auto ws = std::make_unique<Ws>(acceptor.accept());
        beast::http::request<beast::http::empty_body> asked;
        beast::flat_buffer buffer;
        // The upgrade request is read by hand so that its target can be checked, then passed to
        // accept() to finish the handshake.
        beast::http::read(ws->next_layer(), buffer, asked);
        EXPECT_EQ(asked.target(), "/bridge/7");
        ws->accept(asked);
        beast::flat_buffer wake;
        ws->read(wake);
        EXPECT_TRUE(ws->got_binary());
        // The first message has to be the wake token, the sixteen 0x5a bytes set in inputs().
        EXPECT_EQ(beast::buffers_to_string(wake.data()), std::string(16, '\x5a'));
        ws->binary(true);
        return ws;
    }
    static void write(Ws& ws, const std::string& bytes) { ws.write(asio::buffer(bytes)); }
    static void join(Ws& ws, std::uint32_t visitor, std::string_view text) {
        write(ws, '\1' + be(visitor) + std::string(text));
    }
    static void ask(Ws& ws, std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload,
                    std::uint32_t number) {
        // The caller picks number and must use a new one for each message, or pieces of two
        // messages could be joined.
        for (auto& piece : pieces(visitor, number, message(id, kind, payload))) write(ws, piece);
    }
    // The next whole message, reassembled from its pieces.
    static Got next(Ws& ws) {
        std::map<std::uint32_t, std::string> parts;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            const std::string frame = beast::buffers_to_string(buffer.data());
            EXPECT_GE(frame.size(), 10u);
            EXPECT_EQ(frame[0], '\0');
            const std::uint32_t number = read_be(frame.substr(5, 4));
            // Pieces are gathered by message number, so those of different messages may arrive
            // interleaved.
            parts[number] += frame.substr(10);
            if (frame[9] == 0) continue;
            const std::string whole = parts[number];
            // In the frame the visitor is at bytes 1 to 4. In the reassembled message the id is at
            // 0 to 3, the kind at 4 and the payload from 5 on.
            return Got{read_be(frame.substr(1, 4)), number, read_be(whole), static_cast<std::uint8_t>(whole[4]),
                       whole.substr(5)};
        }
    }
    static std::string sealed(std::string_view line) {
        // The associated data is the text the visitor joined with; both sides must use the same
        // key and the same data for a message to open.
        auto out = key_of(1).seal(as_bytes(line), as_bytes("space"));
        return std::string(as_text(*out));
    }
    static std::optional<std::string> opened(std::string_view payload) {
        auto out = key_of(1).open(as_bytes(payload), as_bytes("space"));
        // A message that does not open gives nullopt, so a comparison fails with a plain mismatch.
        if (!out) return std::nullopt;
        return std::string(as_text(*out));
    }
};

TEST_F(BridgeTest, SettingUpFailsWithItsError) {
    asio::io_context io;
    // Borrows a free port and closes it again, to have a port where a connection finds no
    // listener.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(closed.local_endpoint().port());
    closed.close();
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1/x", "http://127.0.0.1/x: not a WebSocket URL"},
        {"ws://127.0.0.1:99999/x", "ws://127.0.0.1:99999/x: not a port number"},
        {"ws://127.0.0.1:" + port + "/x", ""},  // nobody listens: the connect error
    };
    for (const auto& [url, want] : cases) {
        std::promise<Result<void>> done;
        run(io, inputs(url), [&](Result<void> result) { done.set_value(std::move(result)); });
        // Once run() has finished, the context stays stopped, and without this the next case would
        // return before doing any work.
        io.restart();
        io.run();
        auto result = done.get_future().get();
        ASSERT_FALSE(result.has_value()) << url;
        // The text of a connect error comes from the system, so an empty want checks only that
        // setting up failed.
        if (!want.empty()) {
            EXPECT_EQ(result.error().message, want);
        }
    }
}

TEST_F(BridgeTest, VisitorsAreAnsweredAndALiveLinkStallsNoOne) {
    start(inputs(url()));
    auto ws = accept();
    join(*ws, 1, "space");
    join(*ws, 2, "live:w");
    ask(*ws, 2, 70, Kind::request, "try", 1);             // waits for the test
    ask(*ws, 1, 42, Kind::request, sealed("NOSUCH"), 2);  // answered meanwhile

    Got door = next(*ws);
    EXPECT_EQ(door.visitor, 1u);
    EXPECT_EQ(door.id, 42u);
    EXPECT_EQ(door.kind, Kind::reply);
    EXPECT_EQ(door.number, 1u);  // the first message the bridge sends
    // The reply line gives status, body length and type: "bad request" is 11 bytes long.
    EXPECT_EQ(opened(door.payload), "400 11 text/plain\nbad request");
    auto visits = daemon->registry->list();
    ASSERT_EQ(visits.size(), 1u);  // the door visitor only
    EXPECT_EQ(visits[0].address, "space");
    EXPECT_EQ(visits[0].wire, Wire::bridge);
    EXPECT_TRUE(visits[0].relayed);

    // A request that does not open, and one past the ceiling: empty replies.
    ask(*ws, 1, 43, Kind::request, "not sealed", 3);
    Got bare = next(*ws);
    EXPECT_EQ(bare.id, 43u);
    EXPECT_EQ(bare.kind, Kind::reply);
    // No text can be sealed into an answer here, so the visitor learns only from the empty payload
    // and the id that request 43 failed.
    EXPECT_TRUE(bare.payload.empty());
    EXPECT_EQ(bare.number, 2u);

    let_live_go.set_value();
    Got answer = next(*ws);
    EXPECT_EQ(answer.visitor, 2u);
    EXPECT_EQ(answer.id, 70u);
    // No ":again", as this is the visitor's first try.
    EXPECT_EQ(answer.payload, "answer:try");
    ask(*ws, 2, 71, Kind::request, "more", 4);
    EXPECT_EQ(next(*ws).payload, "answer:more:again");  // the last try was kept
    EXPECT_EQ(live_words, (std::vector<std::string>{"w", "w"}));
    EXPECT_EQ(live_closes.load(), 0);
    // An answer that closed the link has the bridge ask for the slot's close.
    ask(*ws, 2, 72, Kind::request, "last", 5);
    EXPECT_EQ(next(*ws).payload, "answer:last:again");
    // Read as soon as the reply arrives, so the bridge has to call live_closed before it sends the
    // answer.
    EXPECT_EQ(live_closes.load(), 1);

    ws->close(beast::websocket::close_code::normal);
    // Waits until the bridge is over; the registry may still list the visit before that.
    EXPECT_TRUE(ended_future.get().has_value());
    EXPECT_TRUE(daemon->registry->list().empty());  // the visit ended with the bridge
}

TEST_F(BridgeTest, WatchesComeAsChunksUntilTheVisitorSaysGone) {
    auto store = live->shelf(Shelf{Shelf::Table{"notes"}});
    ASSERT_TRUE(store);
    // Stored before the watch begins, so the first chunk carries a row that already exists.
    ASSERT_TRUE((*store)->lock()->put("member:did:dht:vi", "a", R"({"n":1})"));
    start(inputs(url()));
    auto ws = accept();
    join(*ws, 1, "space");
    ask(*ws, 1, 5, Kind::request, sealed("KV.WATCH t/notes/ s:" + viewer), 1);
    Got chunk = next(*ws);
    EXPECT_EQ(chunk.id, 5u);
    EXPECT_EQ(chunk.kind, Kind::chunk);
    ASSERT_GE(chunk.payload.size(), 4u);
    // A chunk starts with the length of its sealed part as four big-endian bytes, and here it
    // holds exactly one such part.
    EXPECT_EQ(read_be(chunk.payload) + 4, chunk.payload.size());
    auto line = opened(chunk.payload.substr(4));
    ASSERT_TRUE(line);
    // The key comes back with the shelf's prefix, not as the bare "a" it was stored under.
    EXPECT_EQ(json::parse(*line)["key"], "t/notes/a");

    // The loop reads in order: once request 6 is answered, gone was taken.
    ask(*ws, 1, 5, Kind::gone, "", 2);
    ask(*ws, 1, 6, Kind::request, sealed("NOSUCH"), 3);
    EXPECT_EQ(next(*ws).id, 6u);
    // A new row now reaches no one: the next message is the answer asked after it.
    ASSERT_TRUE((*store)->lock()->put("member:did:dht:vi", "b", R"({"n":2})"));
    ask(*ws, 1, 7, Kind::request, sealed("NOSUCH"), 4);
    Got after = next(*ws);
    // A chunk for row b would carry id 5, the watch's own, so a reply with id 7 shows that the
    // watch has stopped.
    EXPECT_EQ(after.id, 7u);
    EXPECT_EQ(after.kind, Kind::reply);
    ws->close(beast::websocket::close_code::normal);
    EXPECT_TRUE(ended_future.get().has_value());
}

TEST_F(BridgeTest, AnIdleBridgeEndsAfterTwoMinutesAndPingsMeanwhile) {
    start(inputs(url()));
    auto ws = accept();
    std::promise<void> pinged;
    // Ticks keep pinging, and setting a promise twice throws, so only the first ping may set it.
    // The flag is touched only on the reading thread.
    bool said = false;
    ws->control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::ping && !said) {
            said = true;
            pinged.set_value();
        }
    });
    // Beast runs the control callback from inside a read, so someone must keep reading for pings
    // to be noticed. The loop ends when the bridge closes the connection.
    std::thread reading([&] {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) ws->read(buffer, ec);
    });
    pinged.get_future().wait();  // ticks ping while the clock stands still
    // Exactly two minutes is enough. Waiting for a ping first shows that ticks were running and
    // did not end the bridge while the clock stood still.
    env.advance(120s);
    EXPECT_TRUE(ended_future.get().has_value());
    // The thread uses ws, which must outlive it.
    reading.join();
}

}  // namespace
}  // namespace tarnwick::door::bridge
