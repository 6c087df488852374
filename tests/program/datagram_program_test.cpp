// A running door's answers reach clients whatever datagrams they take in:
// one that announces no largest datagram and one that announces 1,200
// bytes, straight over loopback and through a relay that drops every
// datagram longer than 1,500 or 9,000 bytes (a reader with small buffers,
// a path with a small MTU), and across a veth pair of MTU 1,500 between two
// network namespaces that drop IP fragments. Files of 1 KiB, 64 KiB and
// 4 MiB arrive whole, and 1,000 sign-ins, 100 at a time on one connection,
// each get an answer.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "door_program.hpp"
#include "netns.hpp"
#include "net/cut_relay.hpp"
#include "substrate/proof.hpp"

namespace tarnwick::testing::datagram_program_test {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return out;
}

// Two namespaces on a veth pair (scripts/mtu_netns.sh) while the value
// lives: the door's at 10.42.0.2, the client's at 10.42.0.3.
struct MtuWire : NetnsScript {
    explicit MtuWire(const fs::path& out)
        : NetnsScript(std::string(TARNWICK_TEST_DATA) + "/../program/scripts/mtu_netns.sh", out) {}
};

const std::vector<std::pair<std::string, std::size_t>> k_files = {
    {"notes/one-kib.bin", 1024}, {"notes/sixty-four-kib.bin", 64 * 1024}, {"notes/four-mib.bin", 4 * 1024 * 1024}};

class DatagramProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        auto rows = rows_of(temp());
        ASSERT_TRUE(rows);
        for (const auto& [name, size] : k_files) {
            spill(space_folder() / name, pattern(size));
            ASSERT_TRUE(rows->put("owner:" + owner_did, "publish/files/" + name, "open"));
        }
        daemon = start();
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }

    // A session with the door at `host`:`port` from a client announcing
    // `announced`, whose socket is made in the namespace `ns` (none: this one).
    std::optional<net::Session> open(const std::string& host, std::uint16_t port, std::size_t announced,
                                     const std::string& ns) {
        net::ClientOptions options{pins.at(temp())};
        options.max_udp_payload = announced;
        auto opened = std::make_shared<std::promise<Result<net::Session>>>();
        auto got = opened->get_future();
        {
            std::optional<InsideNetns> inside;
            if (!ns.empty()) inside.emplace(ns);
            net::connect(client.io, "https://" + host + ":" + std::to_string(port) + "/" + address, options,
                         [opened](Result<net::Session> s) { opened->set_value(std::move(s)); });
        }
        if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no session";
            return std::nullopt;
        }
        auto session = got.get();
        EXPECT_TRUE(session) << (session ? "" : session.error().message);
        if (!session) return std::nullopt;
        return *session;
    }

    // One request on a stream of its own: calls `done` with the whole answer
    // (head line and body), or with "reset: ..." when the stream failed.
    static void ask(net::Session& session, const std::string& line, std::function<void(std::string)> done) {
        session.open_stream([line, done = std::move(done)](Result<net::Stream> s) mutable {
            if (!s) return done("reset: " + s.error().message);
            net::Stream stream = *s;
            stream.write(to_bytes(line + "\n"), [stream](Result<void>) mutable { stream.finish(); });
            net::test::read_all(stream, std::make_shared<Bytes>(), [done](Result<net::test::Body> body) {
                done(body ? std::string(as_text(**body)) : "reset: " + body.error().message);
            });
        });
    }
    // A hang fails the test without ending the process, whose TearDown
    // stops the program.
    static std::string asked(net::Session& session, const std::string& line) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto got = answer->get_future();
        ask(session, line, [answer](std::string a) { answer->set_value(std::move(a)); });
        if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
        return got.get();
    }

    std::string hello_line(const hail::SigningKey& key) const {
        const std::string nonce = hail::person::nonce();
        const std::string door = base64url_encode(pins.at(temp()));
        return "HELLO " + did(key) + " " + nonce + " " +
               hail::person::prove(key, hail::person::door_audience(address, door), nonce);
    }

    // Every file whole, then 1,000 sign-ins 100 at a time, each answered.
    void every_answer_arrives(std::uint16_t port, std::size_t announced, const std::string& host = "127.0.0.1",
                              const std::string& ns = "") {
        auto session = open(host, port, announced, ns);
        ASSERT_TRUE(session);
        // The link proof opens the space on this connection.
        const std::string opened = asked(*session, "HELLO o:" + proof());
        ASSERT_TRUE(opened.starts_with("200 ")) << opened.substr(0, 200);
        for (const auto& [name, size] : k_files) {
            const std::string answer = asked(*session, "GET /files/" + name);
            const std::string head = "200 " + std::to_string(size) + " ";
            ASSERT_TRUE(answer.starts_with(head)) << name << ": " << answer.substr(0, 200);
            const std::size_t newline = answer.find('\n');
            EXPECT_TRUE(answer.substr(newline + 1) == pattern(size)) << name;
        }
        constexpr int k_sign_ins = 1000;
        constexpr int k_at_once = 100;
        // Shared with the callbacks, which may outlive a failed wait.
        struct Tally {
            std::mutex mutex;
            std::map<std::string, int> statuses;  // first word of the answer: how many
            std::map<std::string, std::string> example;  // and one such answer
            int answered = 0;
            int left = 0;
            std::promise<void> batch_done;
        };
        auto tally = std::make_shared<Tally>();
        for (int batch = 0; batch < k_sign_ins / k_at_once; ++batch) {
            std::future<void> waited;
            {
                std::lock_guard lock(tally->mutex);
                tally->batch_done = std::promise<void>();
                waited = tally->batch_done.get_future();
                tally->left = k_at_once;
            }
            for (int i = 0; i < k_at_once; ++i) {
                ask(*session, hello_line(hail::SigningKey::generate()), [tally](std::string answer) {
                    std::lock_guard lock(tally->mutex);
                    const std::string status = answer.substr(0, std::min(answer.find(' '), answer.size()));
                    ++tally->statuses[status];
                    tally->example.emplace(status, answer.substr(0, 120));
                    ++tally->answered;
                    if (--tally->left == 0) tally->batch_done.set_value();
                });
            }
            if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                std::lock_guard lock(tally->mutex);
                session->close(0, "");
                FAIL() << tally->left << " of a batch of " << k_at_once << " sign-ins unanswered; "
                       << tally->answered << " answered before";
            }
        }
        std::lock_guard lock(tally->mutex);
        std::string seen;
        for (const auto& [status, count] : tally->statuses)
            seen += status + " x" + std::to_string(count) + " (" + tally->example[status] + "); ";
        EXPECT_EQ(tally->answered, k_sign_ins) << seen;
        // Answers or refusals, never a reset: the first sign-ins are taken.
        EXPECT_EQ(tally->statuses.count("reset:"), 0u) << seen;
        EXPECT_GT(tally->statuses["200"], 0) << seen;
        session->close(0, "");
    }

    std::unique_ptr<Running> daemon;
};

// Each case on a door of its own: a peer's sign-ins are bounded per door.
TEST_F(DatagramProgram, StraightOverLoopbackAnnouncingNothing) { every_answer_arrives(door_port(), 0); }

TEST_F(DatagramProgram, StraightOverLoopbackAnnouncing1200) { every_answer_arrives(door_port(), 1200); }

TEST_F(DatagramProgram, ThroughARelayDroppingLongDatagramsAnnouncingNothing) {
    net::test::CutRelay relay(door_port(), 1500);
    every_answer_arrives(relay.port(), 0);
}

// A reader that takes the handshake but not the long datagrams into which
// many answers at once are packed: those answers were lost, with no reset.
TEST_F(DatagramProgram, ThroughARelayDroppingDatagramsPast9000AnnouncingNothing) {
    net::test::CutRelay relay(door_port(), 9000);
    every_answer_arrives(relay.port(), 0);
}

TEST_F(DatagramProgram, ThroughARelayDroppingLongDatagramsAnnouncing1200) {
    net::test::CutRelay relay(door_port(), 1500);
    every_answer_arrives(relay.port(), 1200);
}

// Debian's ngtcp2 example client (bench/net_baseline.sh fetches it) speaks
// plain HTTP/3, which the door answers with 400: its handshake and that
// answer reach it over loopback, at the client's own datagram size and at
// 1,200 bytes.
TEST_F(DatagramProgram, DebiansExampleClientHearsTheDoor) {
    const fs::path client_program =
        fs::path(TARNWICK_BINARY_DIR).parent_path() / "ngtcp2-examples/root/usr/bin/gtlsclient";
    if (!fs::exists(client_program)) GTEST_SKIP() << "Debian's ngtcp2 example client is not unpacked (scripts/setup does it)";
    for (const std::string size : {"", "--max-udp-payload-size=1200"}) {
        SCOPED_TRACE(size.empty() ? "its own size" : size);
        const std::string port = std::to_string(door_port());
        const std::string command = client_program.string() + " --exit-on-all-streams-close --no-quic-dump " +
                                    "--timeout=10s " + size + " 127.0.0.1 " + port + " https://127.0.0.1:" + port +
                                    "/" + address + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string said;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find("[:status: 400]"), std::string::npos) << said;
    }
}

// The door in one namespace, the client in another: a path that is not
// loopback, whose datagrams past 1,500 bytes are lost.
class DatagramNetns : public DatagramProgram {
protected:
    void across(std::size_t announced) {
        MtuWire wire(temp() / "wire.out");
        if (!wire.skipped().empty()) GTEST_SKIP() << wire.skipped();
        stop(*daemon);
        daemon.reset();
        {
            InsideNetns inside(wire.ns_a());
            ASSERT_TRUE(inside.entered());
            daemon = start();
        }
        every_answer_arrives(door_port(), announced, "10.42.0.2", wire.ns_b());
        stop(*daemon);
        daemon.reset();
    }
};

TEST_F(DatagramNetns, AnnouncingNothing) { across(0); }

TEST_F(DatagramNetns, Announcing1200) { across(1200); }

}  // namespace
}  // namespace tarnwick::testing
