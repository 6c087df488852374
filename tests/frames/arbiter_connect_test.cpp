// The channel against a scripted arbiter reached in connect mode: the
// hello, calls and their answers, hostile lines of every kind with their
// exact outcomes, the line bound, the end of a stream, and the restart
// policy with its waits on a clock the test moves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_connect_test {
namespace {

using testing::env_of;
using testing::HandClock;
using testing::Lines;

// One accepted channel, from the arbiter's side.
class Far {
public:
    explicit Far(int fd) : fd_(fd) {}
    ~Far() { close(); }
    // The source is left with -1, so its destructor does not close the descriptor the new object
    // now owns. Bytes already read move along too, or lines that arrived together with the hello
    // would be lost.
    Far(Far&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

    // Gives the next line without its newline and blocks until there is one. At the end of the
    // stream or on a read error it gives an empty string, and an unfinished line stays in the
    // buffer.
    std::string line() {
        for (;;) {
            // The buffer is searched before reading, as one read can bring several lines: after
            // "a\nb\n" the first call returns "a" and the second finds "b" without touching the
            // socket.
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // At the end of the stream the line is empty, so parsing throws and the test fails there.
    json object() { return json::parse(line()); }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // One send may take just part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole
            // test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // With -1 stored, a second close, or the destructor after a close, does nothing.
        fd_ = -1;
    }

private:
    int fd_;
    std::string pending_;
};

// A listening socket on loopback that plays the arbiter.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one, and getsockname reads it back
        // below.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // The backlog lets a connection complete before accept is called, so a test can start the
        // arbiter first and accept afterwards on the same thread.
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    Far accept() { return Far(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Notes what the reader hands the daemon's side.

class ArbiterChannel : public ::testing::Test {
protected:
    Settings settings(std::map<std::string, std::string> env = {}) {
        // emplace leaves an existing entry alone, so a value the test passes in wins over these
        // defaults.
        env.emplace("TARNWICK1_ARBITER_CONNECT", listener.address());
        env.emplace("TARNWICK1_ARBITER", "/scripts/arbiter.ts");
        Settings s;
        s.env = env_of(std::move(env));
        s.console = lines.console();
        s.timing = clock.timing();
        s.host = kept;
        return s;
    }
    std::shared_ptr<Arbiter> start(std::map<std::string, std::string> env = {}) {
        auto made = Arbiter::spawn(settings(std::move(env)));
        EXPECT_TRUE(made) << made.error().message;
        // ASSERT cannot be used in a function that returns a value, so a failed spawn is reported
        // and then handed on as null.
        return made ? *made : nullptr;
    }
    // Accepts the next channel and reads its hello.
    std::pair<Far, std::string> join() {
        // The hello is the first line on a channel and carries the skey that later lines must
        // repeat, so both are handed back together.
        Far far = listener.accept();
        const json hello = far.object();
        return {std::move(far), hello.at("skey").get<std::string>()};
    }
    // Has neither id nor skey: the channel adds them on sending, as the tests see in the line that
    // arrives.
    static json request(std::string code = "/code") {
        return json{{"type", "request"}, {"code", code}, {"frame", "sp/1"}, {"method", "GET"}, {"path", "/"}};
    }

    Listener listener;
    Lines lines;
    HandClock clock;
    std::shared_ptr<testing::KeptLogs> kept = std::make_shared<testing::KeptLogs>();
};

TEST_F(ArbiterChannel, HelloComesFirstWithItsKeysInOrder) {
    auto arbiter = start();
    Far far = listener.accept();
    // Lines queued before the arbiter reads anything still follow the hello.
    auto [sender, skey] = *arbiter->channel();
    ASSERT_TRUE(sender->send("{\"queued\":1}\n"));
    const std::string hello = far.line();
    // Compared as text, with the keys in alphabetical order. Both core values come from the folder
    // of the configured script: /scripts/arbiter.ts gives /scripts/framecore.ts.
    EXPECT_EQ(hello, R"({"core_path":"/scripts/framecore.ts","core_url":"file:///scripts/framecore.ts","skey":")" + skey +
                         R"(","type":"hello"})");
    EXPECT_EQ(skey.size(), 32u);
    EXPECT_EQ(skey.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(far.line(), "{\"queued\":1}");
    EXPECT_EQ(arbiter->pid(), std::nullopt);  // no process in connect mode
}

TEST_F(ArbiterChannel, HostileLinesChangeNothingButWhatTheyMayChange) {
    auto arbiter = start();
    // sp/1 and sp/2 run the same code and sp/3 another, so an error that names "/code" should
    // reach the kept logs of the first two alone.
    arbiter->enter("sp/1", "/code");
    arbiter->enter("sp/2", "/code");
    arbiter->enter("sp/3", "/other");
    auto [far, skey] = join();
    // call_once blocks until its answer comes, so it runs on another thread while this one plays
    // the arbiter.
    auto call = std::async(std::launch::async, [&] { return arbiter->call_once(request()); });
    const json sent = far.object();
    EXPECT_EQ(sent.at("id"), 1);
    EXPECT_EQ(sent.at("skey"), skey);
    // Makes a complete line that carries the right skey, so that just the rest of it is under
    // test.
    const auto stamp = [&](std::string rest) { return R"({"skey":")" + skey + R"(",)" + rest + "}\n"; };

    // The first has no skey, the second a wrong one and the third is not JSON. Each ends up as a
    // frame log, and the two that name id 1 must not answer the waiting call.
    const std::vector<std::string> strays = {
        R"({"type":"response","id":1,"status":500})",
        R"({"skey":"00000000000000000000000000000000","type":"response","id":1,"status":500})",
        "plain text",
    };
    for (const auto& s : strays) far.write(s + "\n");
    // The skey is right here, but a ready, an unknown type and a type that is not a string leave
    // no trace in the logs or errors checked below.
    far.write(stamp(R"("type":"ready")") + stamp(R"("type":"mystery","id":1)") + stamp(R"("type":["x"],"id":1)"));
    far.write(stamp(R"("type":"response","id":99,"status":500)"));
    far.write(stamp(R"("type":"kv","id":7,"op":"get")"));
    // The line named no frame, so the message starts with an empty name, and the id 7 comes back
    // with it.
    EXPECT_EQ(far.line(), R"({"error":" is not an instance","id":7,"ok":false,"skey":")" +
                              skey + R"(","type":"kv_reply"})");
    far.write(stamp(R"("type":"key","name":"weather","frame":"sp/1","code":"/code")"));
    // The line had no id, so the reply carries null. The space is the part of "sp/1" before the
    // slash.
    EXPECT_EQ(far.line(), R"({"error":"sp is not being served here","id":null,"ok":false,"skey":")" + skey +
                              R"(","type":"kv_reply"})");
    far.write(stamp(R"("type":"file","id":{"a":1})"));
    // The id is echoed as it came, even when it is an object.
    EXPECT_EQ(json::parse(far.line()).at("id"), (json{{"a", 1}}));
    // Refused with a console error and no reply: the next line read from the channel is the call
    // with id 2.
    far.write(stamp(R"("type":"push","data":"x","frame":"nope")"));
    // Without a frame the words count as the arbiter's own and go to the errors; the named frame
    // and the numeric one go to the logs, and just the named one is also kept.
    far.write(stamp(R"("type":"log","line":"own words","frame":null)"));
    far.write(stamp(R"("type":"log","line":"for sp1","frame":"sp/1")"));
    far.write(stamp(R"("type":"log","line":"numbered","frame":5)"));
    // Has a code but no id, so it fails no call; it is reported once and kept for each instance of
    // that code.
    far.write(stamp(R"("type":"error","message":"worker broke","code":"/code")"));
    // The replies read above show that the reader is already past the lines naming id 1, and the
    // call is still open.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    far.write(stamp(R"("type":"response","id":1,"status":201,"ctype":"text/x","body":"b2s=")"));
    const Outcome got = call.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->ctype, "text/x");
    // The body travels as base64 and is handed back decoded.
    EXPECT_EQ(got->body, "ok");
    // A second answer to the same call finds no waiter; the next call has
    // its own id and its own answer.
    far.write(stamp(R"("type":"response","id":1,"status":500)"));
    auto next = std::async(std::launch::async, [&] { return arbiter->call_once(request()); });
    EXPECT_EQ(far.object().at("id"), 2);
    // With no message in the line, the call fails with the general text "arbiter error".
    far.write(stamp(R"("type":"error","id":2)"));
    EXPECT_EQ(next.get(), Outcome(std::unexpected(std::string("arbiter error"))));

    // The reader thread writes these lines, so the test waits for three errors and five logs
    // before comparing them.
    ASSERT_TRUE(lines.wait(3, 5));
    const std::vector<std::string> logs = {
        "frame log: " + strays[0], "frame log: " + strays[1], "frame log: plain text", "frame log: for sp1",
        "frame log: numbered"};
    EXPECT_EQ(lines.logs(), logs);
    const std::vector<std::string> errors = {"arbiter: push refused: nope is not an instance", "arbiter own words",
                                             "arbiter: worker broke"};
    EXPECT_EQ(lines.errors(), errors);
    const std::vector<std::string> kept_lines = {"sp/1 for sp1", "sp/1 worker broke", "sp/2 worker broke"};
    EXPECT_EQ(kept->kept(), kept_lines);
}

TEST_F(ArbiterChannel, AnOverLongLineFailsItsCallAndTheChannelGoesOn) {
    auto arbiter = start();
    auto [far, skey] = join();
    auto call = std::async(std::launch::async, [&] { return arbiter->call_once(request()); });
    EXPECT_EQ(far.object().at("id"), 1);
    std::string huge = R"({"skey":")" + skey + R"(","type":"response","id":1,"body":")";
    // The padding alone fills the cap, so the opening keys and the closing quote push the line
    // over it.
    huge.append(k_line_cap, 'A');
    huge += "\"}\n";
    // A line this long does not fit in the socket's buffers, so sending blocks until the other end
    // reads; a thread of its own leaves the test free to wait for the call.
    std::thread writer([&] { far.write(huge); });
    EXPECT_EQ(call.get(), Outcome(std::unexpected(std::string("the frame's answer is longer than 64 MiB"))));
    writer.join();
    auto next = std::async(std::launch::async, [&] { return arbiter->call_once(request()); });
    EXPECT_EQ(far.object().at("id"), 2);
    // A response without status, ctype or body still counts as an answer, and it shows that
    // reading resumed at the right line.
    far.write(R"({"skey":")" + skey + R"(","type":"response","id":2})" "\n");
    EXPECT_TRUE(next.get());
    EXPECT_EQ(lines.errors(), std::vector<std::string>{"arbiter: skipped a line longer than 64 MiB"});
}

TEST_F(ArbiterChannel, ABrokenStreamFailsEveryCallAndTheNextUseRestarts) {
    auto arbiter = start();
    auto [far, skey] = join();
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return arbiter->call_once(request()); }));
        // Reading the line proves the call is under way before the next starts, so all three are
        // waiting when the stream breaks.
        far.object();  // each call's line has gone out
    }
    // Taken before the break, because asking for the channel afterwards would start a new one.
    auto [old_sender, old_key] = *arbiter->channel();
    far.write("\xff\xfe\n");  // not UTF-8: the channel is broken
    for (auto& c : calls) EXPECT_EQ(c.get(), Outcome(std::unexpected(std::string("the arbiter stopped"))));
    old_sender->wait_closed();  // at once, not at the next failed write

    // The restart happens inside channel(), so it runs aside while this thread accepts the new
    // connection and reads its hello.
    auto restarted = std::async(std::launch::async, [&] { return arbiter->channel(); });
    auto [far2, skey2] = join();
    const auto channel = restarted.get();
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_EQ(channel->second, skey2);
    // Each channel has its own skey, so lines stamped for the old one do not pass on the new.
    EXPECT_NE(skey2, skey);
    EXPECT_EQ(clock.slept(), std::vector<long>{200});
    EXPECT_EQ(lines.errors(), std::vector<std::string>{"arbiter: restarting (attempt 1)"});
    EXPECT_EQ(arbiter->deaths(), 1u);
}

TEST_F(ArbiterChannel, RestartsWaitLongerEachTimeAndStopAfterFive) {
    auto arbiter = start();
    // The first arbiter stays until the test holds its channel: were it to
    // hang up before, taking the channel would already be the first restart.
    auto [far, skey] = join();
    auto first = arbiter->channel();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, skey);

    // From here on, an arbiter that hangs up at once, every time.
    struct HangsUp {
        Listener& listener;
        // Must stand before the thread, whose loop reads it as soon as it starts.
        std::atomic<bool> stop{false};
        std::thread loop{[this] {
            while (!stop) listener.accept().close();
        }};
        ~HangsUp() {
            // The flag is set before the last connection, so the loop wakes from accept, sees it
            // and ends; the join would otherwise wait for good. Real timing keeps this connection
            // out of the recorded waits.
            stop = true;
            // Wake the accept loop with one last connection.
            auto wake = connect_arbiter(listener.address(), Timing::real());
            if (wake) ::close(*wake);
            loop.join();
        }
    } hangs_up{listener};
    far.close();
    // Until the close has been noticed, channel() could still hand out the old channel and the
    // count of restarts would be off.
    first->first->wait_closed();
    for (int n = 1; n <= 5; ++n) {
        auto restarted = arbiter->channel();
        ASSERT_TRUE(restarted) << restarted.error();
        restarted->first->wait_closed();
    }
    // The first channel and five restarts make six deaths. Asking again adds one to the count but
    // neither waits nor restarts, so the recorded waits stay at five.
    EXPECT_EQ(arbiter->channel().error(), "the arbiter has died 6 times in a row — not restarting it again");
    EXPECT_EQ(arbiter->channel().error(), "the arbiter has died 7 times in a row — not restarting it again");
    // Each wait is twice the one before: 200 for the first restart, 3200 for the fifth.
    EXPECT_EQ(clock.slept(), (std::vector<long>{200, 400, 800, 1600, 3200}));
    std::vector<std::string> restarts;
    for (int n = 1; n <= 5; ++n) restarts.push_back("arbiter: restarting (attempt " + std::to_string(n) + ")");
    EXPECT_EQ(lines.errors(), restarts);
}

TEST_F(ArbiterChannel, AnArbiterAliveForMoreThanAMinuteResetsTheCount) {
    auto arbiter = start();
    {
        auto [far, skey] = join();
        auto current = arbiter->channel();
        far.close();
        current->first->wait_closed();
    }
    auto restarted = std::async(std::launch::async, [&] { return arbiter->channel(); });
    auto [far, skey] = join();
    ASSERT_TRUE(restarted.get());
    EXPECT_EQ(arbiter->deaths(), 1u);
    // Exactly sixty seconds is not enough; one millisecond more is. The count is set back when the
    // channel is next asked for.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(arbiter->channel());
    EXPECT_EQ(arbiter->deaths(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(arbiter->channel());
    EXPECT_EQ(arbiter->deaths(), 0u);
}

TEST_F(ArbiterChannel, ConnectModeGivesUpAfterFiftyAttemptsAndReachesOnlyLoopback) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket stays bound during the attempts, so no other program can take the port and accept
    // them.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));  // bound, never listening

    auto made = Arbiter::spawn(settings({{"TARNWICK1_ARBITER_CONNECT", closed}}));
    ::close(fd);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "could not reach the arbiter at " + closed + ": Connection refused");
    // One wait of 100 for each of the fifty attempts, all on the test's clock, so the test itself
    // does not sleep.
    EXPECT_EQ(clock.slept(), std::vector<long>(50, 100));

    // An outside IPv4 host, an outside IPv6 host in brackets, and the wildcard, which is not
    // loopback either.
    for (const std::string far : {"192.0.2.1:9", "[2001:db8::1]:9", "0.0.0.0:9"}) {
        auto refused = connect_arbiter(far, clock.timing());
        ASSERT_FALSE(refused) << far;
        EXPECT_EQ(refused.error().message,
                  "the arbiter must run on this computer: " + far + " is not a loopback address");
    }
    EXPECT_EQ(clock.slept().size(), 50u);  // refused at once, never retried
}

TEST_F(ArbiterChannel, ShutdownSaysGoodbyeToTheStartedArbiter) {
    auto arbiter = start();
    auto [far, skey] = join();
    arbiter->shutdown();
    // join has already taken the hello, so the goodbye must be the very next line, stamped with
    // the channel's skey.
    EXPECT_EQ(far.line(), R"({"skey":")" + skey + R"(","type":"shutdown"})");
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_connect_test
