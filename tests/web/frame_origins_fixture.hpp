#pragma once
// The real loopback listener with a live space whose address is a frame
// origin, for the frame-origin tests: curl helpers under `Host` headers,
// and a tandem session seated as the session code seats one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "chromium.hpp"
#include "daemon/runtime.hpp"
#include "door/access.hpp"
#include "door/live_space.hpp"
#include "door/session_view.hpp"
#include "daemon/frames/frames.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "web/frame_origins.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick::web::origins {
namespace {

namespace fs = std::filesystem;

const std::string k_space = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
const std::string k_seat = "8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg";

// The real loopback listener with a live space at `k_space`.
class FrameOrigins : public testing::DaemonTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        d = make();
        ASSERT_TRUE(d);
        runtime = std::make_unique<daemon::Runtime>(2, 2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t size = sizeof at;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port = ntohs(at.sin_port);
        site = full_router(d, runtime_after(*runtime), runtime_blocking(*runtime), runtime_door(*runtime));
        auto started = start_server(*runtime, site, fd, Listener::loopback);
        ASSERT_TRUE(started);
        server = *started;

        live = raise(k_space);
    }
    // A live space at the address: big.txt, page.html and w.js published
    // openly, hidden.txt for members only.
    std::shared_ptr<door::LiveSpace> raise(const std::string& address) {
        folder = temp() / "live" / address;
        fs::create_directories(folder / "_meta");
        std::string big;
        for (int i = 0; i < 3000; ++i) big += std::to_string(i % 10);
        big += std::string(10000 - big.size(), 'z');
        testing::spill(folder / "big.txt", big);
        testing::spill(folder / "hidden.txt", "members only");
        testing::spill(folder / "page.html", "<!doctype html><title>page</title><p>page</p>");
        testing::spill(folder / "w.js", "self.addEventListener('fetch', () => {});");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        EXPECT_TRUE(rows);
        if (!rows) return nullptr;
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
        auto made = std::make_shared<door::LiveSpace>(address, "door", d->user_did(), folder, space::Space{},
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon::daemon_link(*d), std::nullopt);
        for (const char* file : {"big.txt", "page.html", "w.js"})
            EXPECT_TRUE(made->rows->lock()->put("owner:" + d->user_did(), std::string("publish/files/") + file, "open"));
        daemon::serve_live(*d, made);
        raised.push_back(address);
        return made;
    }
    // Starts the code folder's server half in Deno and seats its session
    // `id` at `seat`, as the session code does: the arbiter told of the
    // instance, the run with its manifest in the live space.
    void seat_tandem(const fs::path& code, const std::string& id, const std::string& seat) {
        arbiter::Settings settings;
        settings.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARNWICK1_DENO") return TARNWICK_DENO;
            if (std::string_view(name) == "TARNWICK1_ARBITER") return TARNWICK_ARBITER_SCRIPT;
            return std::nullopt;
        };
        settings.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp() / "deno-dir").string()}};
        auto made = d->arbiter_slot().arbiter([&] { return settings; });
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE((*made)->start_frame(code, std::nullopt));
        (*made)->enter(k_space + "/" + id, code);

        live->space.write([&](space::Space& record) { record.seats = {{id, seat}}; });
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        run->source = code.string();
        auto manifest = library::Manifest::load(code);
        ASSERT_TRUE(manifest) << manifest.error().message;
        run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
        run->manifest = std::make_shared<const door::SessionManifest>(door::session_manifest(*run->parsed, ""));
        run->arbiter = *made;
        live->runs.write([&](auto& runs) { runs.push_back(run); });
    }
    void TearDown() override {
        // The server first: a request still in flight could otherwise start
        // the arbiter again after its goodbye.
        if (server) {
            server->stop();
            EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        }
        runtime.reset();
        if (d) d->arbiter_slot().shutdown();
        if (d)
            for (const auto& address : raised) (void)daemon::unserve_live(*d, address);
    }
    std::string origin() const { return "v" + k_space + ".localhost:" + std::to_string(port); }
    std::string at() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Status line and headers of an answer, lower-cased names.
    std::string head_of(const std::string& args) {
        return testing::shell_output("curl -s -o /dev/null -D - -H 'Host: " + origin() + "' " + args + " 2>&1");
    }
    std::string code_of(const std::string& args) {
        return testing::shell_output("curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + origin() + "' " + args);
    }
    std::string ask(const std::string& args) { return testing::curl("-H 'Host: " + origin() + "' " + args); }

    std::shared_ptr<daemon::Daemon> d;
    std::unique_ptr<daemon::Runtime> runtime;
    std::shared_ptr<Site> site;
    std::shared_ptr<WebServer> server;
    std::shared_ptr<door::LiveSpace> live;
    fs::path folder;
    std::vector<std::string> raised;
    std::uint16_t port = 0;
};

bool has(const std::string& headers, const std::string& line) {
    return std::regex_search(headers, std::regex("\r\n" + line + "\r\n", std::regex::icase));
}

}  // namespace
}  // namespace tarnwick::web::origins
