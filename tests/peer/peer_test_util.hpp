#pragma once
// The peer transport's tests: timers that fire only when the test moves the
// clock (so that every limit is tried at its boundary), a scripted door on
// our transport (sessions refused, answers given, held back or never given
// on script; every request recorded), a host that drops every datagram,
// and a fixture that runs the area on a Runner with them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.hpp"
#include "fault_env.hpp"
#include "net/net_test_util.hpp"
#include "peer/reply.hpp"
#include "peer/runtime.hpp"
#include "sealing.hpp"
#include "util/encoding.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once the tests' callbacks are inlined into one another; the
// peer tests include this header, and the warning stays off in each.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::peer::test {

using namespace std::chrono_literals;
using net::test::await;
using net::test::Runner;
using net::test::test_pin;

// Fires the waits set so far once the clock has moved past them, in order
// of their deadlines, on the io_context's threads.
class HandTimers : public Timers {
public:
    HandTimers(boost::asio::io_context& io, tarnwick::testing::TickEnv& env) : io_(io), env_(env) {}

    Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++next_;
        waits_.emplace(id, Wait{env_.steady_now() + delay, delay, std::move(fire)});
        changed_.notify_all();
        return [this, id] {
            std::lock_guard lock(mutex_);
            waits_.erase(id);
            changed_.notify_all();
        };
    }

    // Moves the clock on by `by` and fires every wait now due.
    void advance(std::chrono::milliseconds by) {
        env_.advance(by);
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex_);
            const auto now = env_.steady_now();
            for (auto it = waits_.begin(); it != waits_.end();) {
                if (it->second.at <= now) {
                    due.emplace_back(it->second.at, std::move(it->second.fire));
                    it = waits_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // One after another, in order of their deadlines.
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (due.empty()) return;
        boost::asio::post(io_, [due = std::move(due)]() mutable {
            for (auto& [at, fire] : due) fire();
        });
    }

    // Blocks until `count` waits of exactly `delay` are pending (a hang fails).
    void wait_for(std::chrono::milliseconds delay, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        const bool there = changed_.wait_for(lock, net::test::k_hang, [&] { return pending_locked(delay) >= count; });
        if (!there) {
            ADD_FAILURE() << "no " << count << " wait(s) of " << delay.count() << " ms";
            std::abort();
        }
    }
    // Drops every wait not fired yet (before the runtime's threads go, so
    // that what the waits hold is let go while they still run).
    void drop_all() {
        std::map<std::uint64_t, Wait> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(waits_);
        }
    }
    std::size_t pending(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        return pending_locked(delay);
    }

private:
    struct Wait {
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds delay;
        std::function<void()> fire;
    };
    std::size_t pending_locked(std::chrono::milliseconds delay) const {
        std::size_t n = 0;
        for (const auto& [id, w] : waits_) n += w.delay == delay;
        return n;
    }

    boost::asio::io_context& io_;
    tarnwick::testing::TickEnv& env_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Wait> waits_;
};

// Waits until `pred` holds, for what no event tells (the trace); a hang
// fails.
template <class Pred>
void eventually(Pred pred, const char* what) {
    const auto until = std::chrono::steady_clock::now() + net::test::k_hang;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "never: " << what;
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The replies of the two bounds, each tried at its limit and one byte past:
// a file part's and any other answer's (peer/reply.hpp).
struct BoundCase {
    const char* line;
    std::size_t limit;
};
inline constexpr BoundCase k_bound_cases[] = {
    {"GET /files/big?at=0&len=4194304 s:tok", peer::k_max_part_reply},
    {"SYNC 0 s:tok", peer::k_max_reply},
};
// A reply of `limit + extra` bytes: a head that names the limit, then filler.
inline std::string reply_of(std::size_t limit, std::size_t extra) {
    const std::string head = "200 " + std::to_string(limit) + " application/octet-stream\n";
    return head + std::string(limit - head.size() + extra, 'x');
}

// A door's reply with this status and body, as a stream carries it.
inline std::string reply(int status, const std::string& body) {
    return std::to_string(status) + " " + std::to_string(body.size()) + " application/octet-stream\n" + body;
}

// The way to a door on this machine: "wt://<host>:<port>/<address>#<pin>".
inline std::string way_to(const std::string& host, std::uint16_t port, const std::string& address,
                          const net::CertHash& pin = test_pin()) {
    return "wt://" + host + ":" + std::to_string(port) + "/" + address + "#" + base64url_encode(pin);
}

// A door that plays a script. Sessions are accepted for the paths in
// `serves` (refused elsewhere, with 404 unless `refuse_with` says other); each request stream is read to its end and
// answered by the script (by default "200 2 application/json" and "{}").
// Its callbacks share its state, so that they may outlive the handle.
class ScriptedDoor {
public:
    struct Answer {
        std::string bytes;
        bool hold = false;   // sent once the test releases it
        bool never = false;  // the stream is left open, unanswered
    };
    using Script = std::function<Answer(const std::string& path, const std::string& request)>;

    ScriptedDoor(boost::asio::io_context& io, const std::string& ip, std::vector<std::string> serves,
                 const net::TlsIdentity& identity = net::test::test_identity(), const net::CertHash& pin = test_pin())
        : s_(std::make_shared<State>()), pin_(pin) {
        s_->serves = std::move(serves);
        auto fd = net::bind_udp(ip, 0);
        EXPECT_TRUE(fd) << fd.error().message;
        net::ServerOptions options;
        options.handshakes_per_address_per_second = 1000;
        s_->server = *net::Server::open(io, *fd, identity, options);
        accept(s_);
    }
    ~ScriptedDoor() {
        s_->server.close();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(s_->mutex);
            workers.swap(s_->workers);
        }
        for (auto& w : workers) w.join();
    }
    ScriptedDoor(const ScriptedDoor&) = delete;
    ScriptedDoor& operator=(const ScriptedDoor&) = delete;

    std::uint16_t port() const { return s_->server.local_port(); }
    std::string way(const std::string& host, const std::string& address) const {
        return way_to(host, port(), address, pin_);
    }

    void script(Script script) {
        std::lock_guard lock(s_->mutex);
        s_->script = std::move(script);
    }
    // A script that does real work (a store's merge) runs on a thread of its
    // own: on the transport's thread it would hold back every acknowledgement
    // meanwhile, and on a loaded machine the asker takes the door for gone.
    void script_apart(Script script) {
        std::lock_guard lock(s_->mutex);
        s_->script = std::move(script);
        s_->apart = true;
    }
    // Sends the answers held so far.
    void release() {
        std::vector<std::pair<net::Stream, std::string>> held;
        {
            std::lock_guard lock(s_->mutex);
            held.swap(s_->held);
        }
        for (auto& [stream, bytes] : held) send(stream, bytes);
    }
    // Block until so many answers are held back, requests came, connections ended.
    void wait_held(std::size_t count) { wait_until([&] { return s_->held.size() >= count; }); }
    void wait_requests(std::size_t count) { wait_until([&] { return s_->requests.size() >= count; }); }
    void wait_endings(std::size_t count) { wait_until([&] { return s_->endings.size() >= count; }); }
    void wait_asked(int count) { wait_until([&] { return s_->asked >= count; }); }

    std::vector<std::string> requests() {
        std::lock_guard lock(s_->mutex);
        return s_->requests;
    }
    // The most requests that were open at once, sent or being sent and not
    // yet answered.
    std::size_t most_open_at_once() {
        std::lock_guard lock(s_->mutex);
        return s_->most_unanswered;
    }
    // How the connections to it ended, as the transport words it.
    std::vector<std::string> endings() {
        std::lock_guard lock(s_->mutex);
        return s_->endings;
    }
    int sessions() {
        std::lock_guard lock(s_->mutex);
        return s_->sessions;
    }
    // Session requests, accepted or not.
    int asked() {
        std::lock_guard lock(s_->mutex);
        return s_->asked;
    }
    // Session requests wait for `release_sessions` while held.
    void hold_sessions(bool hold) {
        std::lock_guard lock(s_->mutex);
        s_->hold_sessions = hold;
    }
    void release_sessions() {
        std::vector<net::SessionRequest> waiting;
        {
            std::lock_guard lock(s_->mutex);
            s_->hold_sessions = false;
            waiting.swap(s_->waiting);
        }
        for (auto& r : waiting) answer_session(s_, r);
    }
    void serve_only(std::vector<std::string> serves) {
        std::lock_guard lock(s_->mutex);
        s_->serves = std::move(serves);
    }
    // The status a session for a path not served is refused with.
    void refuse_with(std::uint16_t status) {
        std::lock_guard lock(s_->mutex);
        s_->refusal = status;
    }

private:
    struct State {
        net::Server server;
        std::vector<std::string> serves;
        std::uint16_t refusal = 404;
        std::mutex mutex;
        std::condition_variable changed;
        Script script;
        bool apart = false;
        std::vector<std::thread> workers;
        std::vector<std::string> requests;
        std::vector<std::string> endings;
        std::vector<std::pair<net::Stream, std::string>> held;
        std::vector<net::Stream> open;
        int sessions = 0;
        int asked = 0;
        std::size_t unanswered = 0;
        std::size_t most_unanswered = 0;
        bool hold_sessions = false;
        std::vector<net::SessionRequest> waiting;
    };

    template <class Pred>
    void wait_until(Pred pred) {
        std::unique_lock lock(s_->mutex);
        if (!s_->changed.wait_for(lock, net::test::k_hang, pred)) {
            ADD_FAILURE() << "the scripted door waited in vain (" << s_->requests.size() << " requests, "
                          << s_->held.size() << " held, " << s_->endings.size() << " ended)";
            std::abort();
        }
    }

    static void accept(std::shared_ptr<State> s) {
        net::Server server = s->server;
        server.next_connection([s](Result<net::Incoming> in) {
            if (!in) return;
            accept(s);
            in->session_request([s](Result<net::SessionRequest> r) {
                if (!r) return;
                {
                    std::lock_guard lock(s->mutex);
                    ++s->asked;
                    s->changed.notify_all();
                    if (s->hold_sessions) return s->waiting.push_back(*r);
                }
                answer_session(s, *r);
            });
        });
    }

    static void answer_session(const std::shared_ptr<State>& s, net::SessionRequest r) {
        const std::string path = r.path().substr(1);
        {
            std::lock_guard lock(s->mutex);
            if (std::find(s->serves.begin(), s->serves.end(), path) == s->serves.end()) return r.refuse(s->refusal);
            ++s->sessions;
        }
        net::Session session = r.accept();
        session.on_closed([s](Error e) {
            std::lock_guard lock(s->mutex);
            s->endings.push_back(e.message);
            s->changed.notify_all();
        });
        serve(s, session, path);
    }

    static void serve(std::shared_ptr<State> s, net::Session session, std::string path) {
        session.accept_stream([s, session, path](Result<net::Stream> stream) {
            if (!stream) return;
            {
                std::lock_guard lock(s->mutex);
                s->most_unanswered = std::max(s->most_unanswered, ++s->unanswered);
            }
            serve(s, session, path);
            net::test::read_all(*stream, std::make_shared<Bytes>(),
                                [s, stream = *stream, path](Result<net::test::Body> body) {
                                    if (!body) {
                                        std::lock_guard lock(s->mutex);
                                        --s->unanswered;
                                        return;
                                    }
                                    std::string request(as_text(**body));
                                    std::unique_lock lock(s->mutex);
                                    if (!s->apart) return respond(s, stream, path, request, lock);
                                    s->workers.emplace_back([s, stream, path, request = std::move(request)] {
                                        std::unique_lock apart(s->mutex);
                                        respond(s, stream, path, request, apart);
                                    });
                                });
        });
    }

    // Answers one request by the script; `lock` holds the state's mutex and
    // is let go before the answer is sent.
    static void respond(const std::shared_ptr<State>& s, net::Stream stream, const std::string& path,
                        const std::string& request, std::unique_lock<std::mutex>& lock) {
        Answer answer{"200 2 application/json\n{}", false, false};
        s->requests.push_back(request);
        if (s->script) answer = s->script(path, request);
        if (answer.hold) s->held.emplace_back(stream, answer.bytes);
        if (answer.never) s->open.push_back(stream);
        --s->unanswered;
        s->changed.notify_all();
        lock.unlock();
        if (!answer.hold && !answer.never) send(stream, answer.bytes);
    }

    static void send(net::Stream stream, const std::string& bytes) {
        stream.write(to_bytes(bytes), [stream](Result<void>) mutable { stream.finish(); });
    }

    std::shared_ptr<State> s_;
    net::CertHash pin_;
};

// A UDP port that takes every datagram and answers none.
class SilentHost {
public:
    explicit SilentHost(const std::string& ip = "127.0.0.1") : fd_(*net::bind_udp(ip, 0)) {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    }
    ~SilentHost() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The area running on a Runner with hand-moved timers; stopped (every mark
// and held connection forgotten), its waits dropped and then the Runner's
// threads joined when it goes.
struct PeerRun {
    std::unique_ptr<Runner> runner = std::make_unique<Runner>(4);
    tarnwick::testing::TickEnv clock;
    std::shared_ptr<HandTimers> timers = std::make_shared<HandTimers>(runner->io, clock);

    PeerRun() { run_on(runner->io, clock, timers); }
    ~PeerRun() {
        stop();
        timers->drop_all();
        runner.reset();
    }
    PeerRun(const PeerRun&) = delete;
    PeerRun& operator=(const PeerRun&) = delete;
};

// A test on a PeerRun, which outlives the test's own members (doors on its
// runtime).
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { trace::clear(); }
    boost::asio::io_context& io() { return peer_.runner->io; }

    // The hail records of the trace with this word and detail.
    static std::vector<trace::Record> hails(const std::string& word, const std::string& detail) {
        std::vector<trace::Record> out;
        for (auto& r : trace::records())
            if (r.kind == "hail" && r.outcome == word && r.reason == detail) out.push_back(r);
        return out;
    }

private:
    PeerRun peer_;

protected:
    tarnwick::testing::TickEnv& clock = peer_.clock;
    std::shared_ptr<HandTimers>& timers = peer_.timers;
};

}  // namespace tarnwick::peer::test
