// The start of a frame session: the refusals in their order, the licence
// line, the named keys asked (allowed at once only for the home's conjure
// session), and a tandem frame's code started on a scripted arbiter reached
// over loopback, which counts the start lines it is sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "spaces_fixture.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::frame_starts_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::spill;

// Plays the arbiter on a loopback port: answers every call with 200 and
// notes the type of every line it is sent.
class ScriptedArbiter {
public:
    // Port 0, left by the zeroed address, lets the kernel pick a free port, so tests running side
    // by side do not collide. The socket listens before the thread exists, so an early connection
    // waits in the backlog instead of being refused.
    ScriptedArbiter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // Reads back the port the kernel chose; after bind the local structure still holds 0, and
        // address() would hand out a port nobody listens on.
        socklen_t len = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        // Started last: serve() uses the listening socket at once, and by the constructor's body
        // every member it touches is built.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedArbiter() {
        // The order matters: the flag ends the loop, join waits for it, and only then is the
        // listening socket closed, so the thread never polls a closed descriptor. The poll's
        // timeout keeps the wait short.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Called from the test's thread while serve() may be appending, hence the lock. A type is
    // noted before its reply is sent, so whoever has seen the reply finds its line counted here.
    int count(std::string_view type) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& t : types_) n += t == type;
        return n;
    }

private:
    // One thread serves all connections. The poll list is rebuilt on every pass: slot 0 is the
    // listening socket, and slot i belongs to open[i - 1] and its unread text in pending[i - 1],
    // so those two vectors must grow together.
    void serve() {
        std::vector<int> open;
        std::vector<std::string> pending;
        // The key of the latest hello, shared by all connections and repeated in each reply.
        std::string skey;
        while (!stop_) {
            std::vector<pollfd> waits{{fd_, POLLIN, 0}};
            for (int c : open) waits.push_back({c, POLLIN, 0});
            // The wait is at most 20 ms, so stop_ is looked at even when nothing arrives. A
            // timeout or an interrupted poll just goes round again.
            if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
            if (waits[0].revents & POLLIN) {
                // The new connection joins open but not this pass's waits. The loop below runs to
                // waits.size(), so it is first read on the next pass and the indexes still line
                // up.
                open.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
                pending.emplace_back();
            }
            for (std::size_t i = 1; i < waits.size(); ++i) {
                if (!(waits[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = ::read(open[i - 1], buffer, sizeof buffer);
                if (n <= 0) continue;
                pending[i - 1].append(buffer, static_cast<std::size_t>(n));
                // TCP keeps no line borders: one read may bring half a line or several. Each
                // finished line is cut off and answered, and the rest waits for more; after "a\nb"
                // the first is answered and "b" stays pending.
                for (auto nl = pending[i - 1].find('\n'); nl != std::string::npos; nl = pending[i - 1].find('\n')) {
                    const json line = json::parse(pending[i - 1].substr(0, nl));
                    pending[i - 1].erase(0, nl + 1);
                    answer(open[i - 1], line, skey);
                }
            }
        }
        for (int c : open) ::close(c);
    }
    // Notes the line's type first, then replies if a reply is wanted. The lock covers only the
    // note, so count() never waits on a send.
    void answer(int fd, const json& line, std::string& skey) {
        const std::string type = line.value("type", "");
        {
            std::lock_guard lock(mutex_);
            types_.push_back(type);
        }
        if (type == "hello") skey = line.value("skey", "");
        // A line without an id expects no answer; it is still counted above.
        if (!line.contains("id") || line["id"].is_null()) return;
        // dump() writes the id back in its own JSON form, a string with quotes and a number
        // without, so the caller can match the reply to its call.
        const std::string reply = R"({"skey":")" + skey + R"(","type":"response","id":)" + line["id"].dump() +
                                  R"(,"status":200})" + "\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that count() can lock while being const; it guards types_, the only container
    // both threads use.
    mutable std::mutex mutex_;
    std::vector<std::string> types_;
};

// Default settings apart from what a test varies. A tandem manifest also asks for the "weather"
// key, which is the ask the key test looks for; the other types ask for none here.
library::Manifest manifest_of(library::FrameType type, bool cc0 = false) {
    library::Manifest m = library::Manifest::defaults();
    m.frame_type = type;
    m.licensed_under_cc0 = cc0;
    if (type == library::FrameType::tandem) m.permissions_backend.keys = {{"weather", "forecasts"}};
    return m;
}

struct FrameStarts : testing::SpacesTest {
    // The base goes first, since the spaces and the feed need its daemon. The subscription comes
    // last, so the notices counted by keys_told() belong to the test's own starts.
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("plain", 3, [](space::Space& r) { r.sessions.push_back(session("conj", "conjure_cauldron")); });
        // "conj" appears twice with different frames. If the later entry were the one looked up,
        // its frame would be "notes" and the home's case in the key test would fail.
        home = own("home", 4, [](space::Space& r) {
            r.home = true;
            r.sessions.push_back(session("conj", "conjure_cauldron"));
            r.sessions.push_back(session("other", "conjure_basic"));
            r.sessions.push_back(session("conj", "notes"));  // a later twin: the first one counts
        });
        changes.emplace(d->feed().changes.subscribe());
    }
    static space::Session session(std::string id, std::string frame) {
        space::Session s;
        s.id = std::move(id);
        s.frame = std::move(frame);
        return s;
    }
    // A frame folder of the test: frame.ts and public/ as asked.
    fs::path folder(const std::string& name, bool code, bool pub) {
        // frame.json is written in each case, so what a start refuses depends only on the two
        // flags and the manifest passed with it.
        const fs::path at = temp() / "code" / name;
        spill(at / "frame.json", "{}");
        if (code) spill(at / "frame.ts", "export default {};\n");
        if (pub) spill(at / "public" / "index.html", "<p>");
        return at;
    }
    // Called before any start in the tests that run tandem code. The arbiter is made first because
    // its port is only known then, and the environment must name it before the daemon makes its
    // own arbiter side. Members are destroyed in reverse, so the variables go before the arbiter
    // they point to.
    void scripted() {
        arbiter.emplace();
        connect.emplace("TARNWICK1_ARBITER_CONNECT", arbiter->address().c_str());
        script.emplace("TARNWICK1_ARBITER", "/scripts/arbiter.ts");
    }
    // Empties the receiver and counts the "keys" notices among the rest, so each call tells only
    // what came since the one before. Anything but a text, such as an empty queue, ends the count.
    int keys_told() {
        int n = 0;
        for (;;) {
            auto got = changes->try_receive();
            auto* text = std::get_if<std::string>(&got);
            if (!text) return n;
            n += *text == "keys";
        }
    }

    std::string address, home;
    std::optional<ScriptedArbiter> arbiter;
    std::optional<testing::ScopedEnv> connect, script;
    std::optional<Broadcast<std::string>::Receiver> changes;
};

TEST_F(FrameStarts, EachKindWithAndWithoutItsCode) {
    scripted();
    auto live = raise(address);
    using library::FrameType;
    // One row of the table: its name serves as both session id and folder name, and an empty error
    // means the start must succeed.
    struct Case {
        std::string name;
        FrameType type;
        bool code, pub;
        std::string error;  // empty: starts
        bool arbiter;       // the run holds the arbiter
    };
    // The refusal for a frame.ts with no public/ folder. It is the same for static, web and tandem
    // frames; with public/ present, the web and tandem rows start.
    const auto beside = [&](const std::string& name) {
        return (temp() / "code" / name).string() + " has code beside its files: put what visitors may read in public/";
    };
    // tandem_pub is the only row that needs the arbiter and stands last, so the rows before it run
    // without an earlier start having made one.
    const std::vector<Case> cases{
        {"static_bare", FrameType::static_page, false, false, "", false},
        {"static_pub", FrameType::static_page, false, true, "", false},
        {"static_code", FrameType::static_page, true, false, beside("static_code"), false},
        {"web_code", FrameType::web, true, false, beside("web_code"), false},
        {"web_code_pub", FrameType::web, true, true, "", false},
        {"tandem_code", FrameType::tandem, true, false, beside("tandem_code"), false},
        {"tandem_none", FrameType::tandem, false, true,
         (temp() / "code" / "tandem_none" / "frame.ts").string() + " not found — a tandem frame needs one", false},
        {"tandem_pub", FrameType::tandem, true, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the start, so the check below compares each row with the state it found
        // rather than with a fixed answer.
        const bool arbiter_before = compute(*d) != nullptr;
        const auto run = start_tool(*d, live, c.name, folder(c.name, c.code, c.pub), manifest_of(c.type), std::nullopt);
        if (!c.error.empty()) {
            // ASSERT leaves the test here if the run did start; reading error() from a successful
            // result would be undefined.
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().message, c.error);
        } else {
            ASSERT_TRUE(run) << run.error().message;
            EXPECT_EQ((*run)->id, c.name);
            EXPECT_EQ((*run)->arbiter != nullptr, c.arbiter);
        }
        if (!c.arbiter) {
            EXPECT_EQ(compute(*d) != nullptr, arbiter_before) << "the slot is left as it was";
        }
    }
    // Of the eight rows only tandem_pub may reach the arbiter: refused frames and frames without
    // code send no start line.
    EXPECT_EQ(arbiter->count("start"), 1);
    EXPECT_TRUE(compute(*d)->is_running(live->instance_id("tandem_pub")));
}

TEST_F(FrameStarts, TheLicenceLineIsSaidOncePerStartAndNeverStopsIt) {
    auto live = raise(address);
    const fs::path code = folder("cc0", false, true);
    // Captures standard output around the one start and returns whether it succeeded together with
    // what was printed, so a single comparison covers both. The id is "cc0" each time, whatever
    // the folder, which is why the expected line names it.
    const auto said = [&](const fs::path& at, library::FrameType type) {
        ::testing::internal::CaptureStdout();
        const auto run = start_tool(*d, live, "cc0", at, manifest_of(type, true), std::nullopt);
        const std::string out = ::testing::internal::GetCapturedStdout();
        return std::make_pair(run.has_value(), out);
    };
    const std::string line = "open: cc0 says licensed_under_cc0, but there is no LICENSE.txt beside it\n";
    EXPECT_EQ(said(code, library::FrameType::static_page), std::make_pair(true, line));
    // The same start again: the warning is not remembered from the first, so it is printed a
    // second time.
    EXPECT_EQ(said(code, library::FrameType::static_page), std::make_pair(true, line));
    // Code beside the files is refused before the warning.
    EXPECT_EQ(said(folder("cc0_code", true, false), library::FrameType::web), std::make_pair(false, std::string()));
    // The file belongs at the frame's root, next to frame.json. With it there, the same manifest
    // starts without a word.
    spill(code / "LICENSE.txt", "CC0");
    EXPECT_EQ(said(code, library::FrameType::static_page), std::make_pair(true, std::string()));
}

TEST_F(FrameStarts, TheConjureSessionOfTheHomeAloneIsAllowedItsKeys) {
    scripted();
    auto in_home = raise(home);
    auto in_plain = raise(address);
    // All sessions run this one folder, so the cases differ only in space and session id, and the
    // arbiter's count at the end can show the sharing.
    const fs::path code = folder("conjure", true, true);
    struct Case {
        std::shared_ptr<door::LiveSpace> live;
        std::string id;
        bool allowed;
    };
    const std::vector<Case> cases{
        {in_home, "conj", true},      // the home, frame "conjure_cauldron"
        {in_home, "other", false},    // the home, another frame
        {in_home, "absent", false},   // no such session
        {in_plain, "conj", false},    // "conjure_cauldron" outside the home
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto run = start_tool(*d, c.live, c.id, code, manifest_of(library::FrameType::tandem), std::nullopt);
        ASSERT_TRUE(run) << run.error().message;
        // The start succeeds in every row; what differs is only whether the key is granted
        // straight away or left as an ask.
        EXPECT_EQ(key_granted(*d, "weather", c.live->instance_id(c.id)), c.allowed);
        // Each row is a new instance, so each asks anew, even the one allowed at once. Reading the
        // count also empties the receiver for the next row.
        EXPECT_EQ(keys_told(), 1) << "a new ask is told";
    }
    // "other" asked in the loop and was not granted. Starting it again finds that ask already
    // there, so no second "keys" notice goes out.
    ASSERT_TRUE(start_tool(*d, in_home, "other", code, manifest_of(library::FrameType::tandem), std::nullopt));
    EXPECT_EQ(keys_told(), 0) << "asked before: nothing new to tell";
    EXPECT_EQ(arbiter->count("start"), 1) << "one folder, one start, however many sessions run it";
}

TEST_F(FrameStarts, AFailedCodeStartNamesItsInstance) {
    scripted();
    auto live = raise(address);
    const fs::path code = folder("pinned", true, true);
    // Has a fingerprint's form but does not match the folder. It is passed as the approved
    // fingerprint; the other tests pass nullopt there and so pin nothing.
    const std::string stale = "b3:" + std::string(64, '0');
    const auto first = start_tool(*d, live, "one", code, manifest_of(library::FrameType::tandem), stale);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, live->instance_id("one") + ": this frame changed since it was approved");
    // Same folder and same mismatch under another session: the message must name "two", so the
    // first failure's text cannot simply be handed on.
    const auto second = start_tool(*d, live, "two", code, manifest_of(library::FrameType::tandem), stale);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, live->instance_id("two") + ": this frame changed since it was approved");
    EXPECT_EQ(arbiter->count("start"), 0) << "refused before anything was sent";
    ASSERT_TRUE(compute(*d)) << "the arbiter made for the start stays for later ones";
    EXPECT_FALSE(compute(*d)->is_running(live->instance_id("one")));

    // The folder is unchanged; only the approved fingerprint now matches it. The earlier refusal
    // of "one" therefore does not stick.
    const auto approved = start_tool(*d, live, "one", code, manifest_of(library::FrameType::tandem),
                                     updates::fingerprint(code));
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(arbiter->count("start"), 1);
    // Both sessions share a folder whose code now runs, yet the state is kept per session: "two"
    // stays not running because its own start was refused.
    EXPECT_EQ(frame_logs(*d, address, "one")["running"], true);
    EXPECT_EQ(frame_logs(*d, address, "two")["running"], false) << "its start failed";
}

}  // namespace
}  // namespace tarnwick::daemon::frame_starts_test
