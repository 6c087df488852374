// Debian's Chromium, headless, speaking WebTransport to our server.

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>

#include "net_test_util.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::net::chromium_test {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The test data must lie two levels below the root, since `tools` and `tests` are looked up from
// here.
const fs::path k_root = fs::path(TARNWICK_TEST_DATA).parent_path().parent_path();

// Returns what the command printed, or an empty text if it could not be started. The exit status
// is dropped, so the caller has to judge by the output.
std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(Chromium, OpensASessionSendsARequestAndClosesCleanly) {
    const fs::path playwright = k_root / "tools/node/node_modules/playwright-core";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
    if (!fs::exists(playwright)) GTEST_SKIP() << "playwright-core is not installed (scripts/setup installs it)";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

    Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    auto server = *Server::open(run.io, *fd, test_identity());
    // The main thread blocks while the browser runs, so the server's callbacks hand over what they
    // saw through these promises. Each can be set once, which fits a page that sends a single
    // request.
    std::promise<std::string> body_seen;
    std::promise<std::string> session_end;
    auto body_future = body_seen.get_future();
    auto end_future = session_end.get_future();
    // A named function object, so that it can call itself: each stream taken asks for the next.
    std::function<void(Session)> serve = [&](Session session) {
        session.accept_stream([&, session](Result<Stream> s) {
            if (!s) return session_end.set_value(s.error().message);
            // Asked for before this stream is read, so that the end of the session is noticed too;
            // it arrives as the failure of this wait.
            serve(session);
            read_all(*s, std::make_shared<Bytes>(), [&, s = *s](Result<Body> body) mutable {
                if (!body) return body_seen.set_value("read failed: " + body.error().message);
                body_seen.set_value(std::string(as_text(**body)));
                s.write(to_bytes("200 2 text/plain\nhi"), [s](Result<void>) mutable { s.finish(); });
            });
        });
    };
    std::function<void()> accept = [&] {
        server.next_connection([&](Result<Incoming> in) {
            if (!in) return;
            accept();
            in->session_request([&](Result<SessionRequest> r) {
                if (!r) return;
                if (r->path() != "/served") return r->refuse(404);
                serve(r->accept());
            });
        });
    };
    accept();

    // One changed byte is enough to make a pin that matches no certificate here. The page gets
    // both, the right one first.
    CertHash wrong = test_pin();
    wrong[0] ^= 0xff;
    // The process id keeps runs at the same time from sharing a browser profile.
    const fs::path profile = fs::path(::testing::TempDir()) / ("chromium-" + std::to_string(::getpid()));
    fs::remove_all(profile);
    fs::create_directories(profile);
    const std::string command = "node " + (k_root / "tests/net/browser/webtransport_page.cjs").string() + " " +
                                playwright.string() + " " + profile.string() + " " +
                                std::to_string(server.local_port()) + " " + base64_encode(test_pin()) + " " +
                                base64_encode(wrong) + " 2>&1";
    const std::string output = run_and_read(command);
    fs::remove_all(profile);
    // The script's verdict is its last line that holds a JSON object.
    const auto newline = output.rfind("\n{");
    // With output `log\n{...}` the break is at 3 and the object starts at 4. When the object is
    // the very first thing printed there is no break before it, and it starts at 0.
    const auto line_start = output.starts_with("{") && newline == std::string::npos ? 0 : newline + 1;
    ASSERT_TRUE(newline != std::string::npos || output.starts_with("{")) << output;
    // With exceptions off, bad JSON gives a discarded value, which the next check catches and
    // reports with the full output.
    const json result = json::parse(output.substr(line_start), nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    // A browser that cannot start says nothing about the server, so this skips instead of failing.
    if (!result.value("launched", false)) GTEST_SKIP() << "Chromium could not start: " << result.value("why", "");
    EXPECT_TRUE(result.value("secure", false)) << output;
    // Stops here on an error in the page, before waiting for a body that may never have been sent.
    ASSERT_FALSE(result.contains("error")) << output;
    EXPECT_EQ(await(body_future), "hello from the page");
    EXPECT_EQ(result.value("reply", ""), "200 2 text/plain\nhi");
    // The fallback of -1 cannot be mistaken for the expected close code.
    EXPECT_EQ(result["closed"].value("code", -1), 7) << output;
    EXPECT_EQ(result["closed"].value("reason", ""), "bye") << output;
    EXPECT_EQ(result.value("wrong_pin", ""), "refused");
    // The page closed the session, so the server's wait for streams ends.
    EXPECT_FALSE(await(end_future).empty());
    server.close();
}

}  // namespace
}  // namespace tarnwick::net::chromium_test
