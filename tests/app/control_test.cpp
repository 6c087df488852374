// The control socket: its answers, and a real Unix socket with its mode,
// its peer check and its limits on the request line.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "app/control.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/usage.hpp"
#include "daemon/daemon_fixture.hpp"
#include "diag/meter.hpp"
#include "tarnwick/version.hpp"
#include "util/notify.hpp"
#include "vault/vault.hpp"

namespace tarnwick::control::control_test {
namespace {

// A std::string, so that the socket tests can append the line feed they expect on the wire.
const std::string k_help_line(k_help);

class Control : public testing::DaemonTest {
protected:
    // Each test gets its own daemon, so an agent's open question or a stop in one does not reach
    // the next.
    void SetUp() override { d = make(); }
    std::shared_ptr<daemon::Daemon> d;
};

TEST_F(Control, Answers) {
    // Commands match exactly: another case, a missing name or a word too many gets the help line,
    // not a guess at what was meant.
    for (const char* line : {"", "CODE", "code now", "agent", "usage 1 2", "stop please", "whatever"})
        EXPECT_EQ(answer(*d, line), k_help_line) << "'" << line << "'";
    EXPECT_TRUE(std::regex_match(answer(*d, "code"), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(answer(*d, "version").starts_with(std::string(k_version) + " /"));
    EXPECT_EQ(answer(*d, "agent helper"), "pending");
    // The question about "helper" was put just before, yet the answer is about the name: its form
    // is checked ahead of any open question.
    EXPECT_EQ(answer(*d, "agent Helper"), "refused: an agent name is 1–32 of a-z, 0-9, - and _");

    // Subscribed only after the agent lines, so the first change read is the one "checked" makes.
    auto rx = d->feed().changes.subscribe();
    EXPECT_EQ(answer(*d, "checked"), "noted");
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "update_check");
    EXPECT_EQ(answer(*d, "restarting"), "noted");
    EXPECT_EQ(answer(*d, "stop"), "stopping");
    // A wait of zero only polls, so the wake-up must have been given by the time "stopping" was
    // answered.
    EXPECT_TRUE(d->stop_wake().wait_for(std::chrono::milliseconds(0))) << "the stop wake-up was given";
    daemon::say_stopping(*d);
    // This is the next change after "update_check", so nothing else, "stop" included, put one in
    // between.
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "restarting");

    const auto all = parse_json(answer(*d, "usage later"));
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["samples"].size(), 1u) << "a non-numeric `since` counts as 0";
    // Zero samples proves that the number was read: had "+99999999999" been refused, it would
    // count as 0 and bring back the one sample above.
    EXPECT_EQ((*parse_json(answer(*d, "usage +99999999999")))["samples"].size(), 0u) << "a leading + is allowed";

    // With this entry in the vault, both "code" and a new agent name are turned down with the same
    // text.
    ASSERT_TRUE(d->vault().put("device_of", as_bytes("account")));
    EXPECT_EQ(answer(*d, "code"), k_device_code);
    EXPECT_EQ(answer(*d, "agent other"), "refused: " + std::string(k_device_code))
        << "refused before the person is asked, not an empty code after their yes";
}

// Whether the client closes its sending side after the bytes, which is how the server can tell an
// unfinished line from a finished one.
enum class Input { kept_open, ended };

// A client's raw exchange: what it sends, and everything it reads back.
std::string exchange(const std::filesystem::path& folder, const std::string& bytes, Input input = Input::kept_open) {
    // The unqualified name is this namespace's client call, which takes a folder; the plain socket
    // calls carry a leading ::.
    auto fd = connect(folder);
    // A failed connect comes back as text, so the caller's comparison fails and shows the reason.
    if (!fd) return "connect: " + fd.error().message;
    ::send(*fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // SHUT_WR ends only the sending direction; the answer can still be read.
    if (input == Input::ended) ::shutdown(*fd, SHUT_WR);
    std::string got;
    char buffer[4096];
    // The loop below runs until recv gives 0 or an error, so it relies on the server closing the
    // connection after its answer.
    ssize_t n;
    while ((n = ::recv(*fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ::close(*fd);
    return got;
}

TEST_F(Control, OverARealSocket) {
    auto listener = claim(profile());
    ASSERT_TRUE(listener) << listener.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((profile() / "control.sock").c_str(), &st), 0);
    // Checked before anything is served: the owner-only mode must hold from the claim on.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    daemon::Runtime runtime(2, 2);
    // The listener is moved into a shared_ptr, which keeps the closure copyable and the listener
    // alive for as long as the task is.
    runtime.post([&, l = std::make_shared<Listener>(std::move(*listener))]() mutable {
        // One second is the time-out for a request line; the unfinished "code" below waits it out,
        // so a longer one slows the test.
        serve_claimed(std::move(*l), d, std::chrono::seconds(1));
    });
    const auto silent = connect(profile());  // connects and says nothing
    ASSERT_TRUE(silent);
    EXPECT_TRUE(std::regex_match(*request_code(profile()), std::regex("[0-9a-f]{32}")))
        << "answered while another connection waits";
    ::close(*silent);
    // ask gives the line without its line feed; the raw exchanges below see it.
    EXPECT_EQ(*ask(profile(), "CODE"), k_help_line);
    EXPECT_EQ(*ask(profile(), "usage 1 2"), k_help_line);
    EXPECT_TRUE(request_version(profile())->starts_with(k_version));
    EXPECT_TRUE(is_live(profile()));

    // A usage answer of a full ring is long; the client reads it whole.
    for (int i = 0; i < 720; ++i) {
        // 720 steps of 5 s are 3600 s, an hour of the test's clock that passes without waiting.
        clock.advance(std::chrono::seconds(5));
        daemon::sample(*d);
    }
    const auto usage = parse_json(*request_usage(profile(), 0));
    ASSERT_TRUE(usage);
    EXPECT_EQ((*usage)["samples"].size(), 720u);

    EXPECT_EQ(exchange(profile(), std::string(5000, 'x')), k_help_line + "\n") << "a line longer than 4 KiB";
    // The word is a valid command, but with the input still open more of the line could follow, so
    // it is not carried out.
    EXPECT_EQ(exchange(profile(), "code"), k_help_line + "\n") << "no line feed within the time-out";
    EXPECT_TRUE(std::regex_match(exchange(profile(), "code", Input::ended), std::regex("[0-9a-f]{32}\n")))
        << "input ended without a line feed: the line said is answered";

    const auto asked = request_agent_code(profile(), "helper");
    ASSERT_TRUE(asked) << asked.error().message;
    // Success holding nullopt means that the question is open; a refusal is an error instead.
    EXPECT_EQ(*asked, std::nullopt) << "pending";
    // The question about "helper" is still open, so a second name is turned down. The caller gets
    // the reason without the "refused: " that answer puts in front.
    const auto refused = request_agent_code(profile(), "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the keeper is being asked about something else right now");
}

TEST_F(Control, APeerOfAnotherUserIsNotAnswered) {
    // Only root can switch the child to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "this machine: needs root, to connect as nobody";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this machine: no user nobody";
    auto listener = claim(profile());
    ASSERT_TRUE(listener);
    daemon::Runtime runtime(2, 2);
    runtime.post([&, l = std::make_shared<Listener>(std::move(*listener))]() mutable {
        serve_claimed(std::move(*l), d, std::chrono::seconds(5));
    });
    // The file's mode alone keeps nobody out; opened wide, the peer check still does.
    ::chmod(temp().c_str(), 0755);
    ::chmod((temp() / "accounts").c_str(), 0755);
    ::chmod(profile().c_str(), 0755);
    ::chmod((profile() / "control.sock").c_str(), 0666);
    // Everything the child needs is made before the fork: a forked copy of
    // a threaded process must not allocate.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (profile() / "control.sock").string();
    // Strictly less, so that the copy below, which takes the path's closing NUL along, still fits.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int pipe_fds[2];
    // The pipe carries what the child reads back to the parent, which alone does the checking.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once the user is no longer root, setgid would be refused. _exit
        // leaves without running the parent's exit handlers or destructors in the copy.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The widened modes must let this connect succeed, or the empty answer would prove nothing
        // about the peer check; status 3 tells the two apart.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        ::send(fd, "code\n", 5, MSG_NOSIGNAL);
        char got[256];
        ssize_t n;
        while ((n = ::recv(fd, got, sizeof got, 0)) > 0) ::write(pipe_fds[1], got, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buffer[256];
    // The read below ends only when no write end is left: the parent has closed its own, and the
    // child's goes with its exit.
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An empty answer counts only if the child got through every step, so its status is checked
    // first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "") << "closed without an answer";
    // The same socket still answers here, so the silence above was not a server that had stopped.
    EXPECT_TRUE(std::regex_match(*request_code(profile()), std::regex("[0-9a-f]{32}"))) << "its own user is answered";
}

}  // namespace
}  // namespace tarnwick::control::control_test
