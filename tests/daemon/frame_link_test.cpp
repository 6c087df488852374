// The daemon's side of a frame's own requests: the server half of an
// instance the arbiter runs here answers, with the real Deno; an instance
// not running here answers none, and a failing backend its error.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "door/keeper_asks.hpp"
#include "door/live_space.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

struct FrameLink : testing::DaemonTest {
    arbiter::Settings settings() const {
        arbiter::Settings s;
        s.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARNWICK1_DENO") return TARNWICK_DENO;
            if (std::string_view(name) == "TARNWICK1_ARBITER") return TARNWICK_ARBITER_SCRIPT;
            return std::nullopt;
        };
        s.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp() / "deno-dir").string()}};
        return s;
    }
};

TEST_F(FrameLink, AsksTheServerHalfOfAnInstanceRunningHere) {
    auto d = make();
    ASSERT_TRUE(d);
    auto link = daemon_link(*d).lock();
    ASSERT_TRUE(link);
    door::FrameAsk ask{.instance = "notes/run", .method = "POST", .path = "/echo", .peer = R"({"who":"ann"})",
                       .body = "hello"};
    // No arbiter yet: nothing runs here.
    auto none = link->frame_request(ask);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);

    const fs::path code = temp() / "code";
    fs::copy(fs::path(TARNWICK_TEST_DATA) / "frames" / "hooks", code, fs::copy_options::recursive);
    auto arbiter = d->arbiter_slot().arbiter([this] { return settings(); });
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    ASSERT_TRUE((*arbiter)->start_frame(code, std::nullopt));
    (*arbiter)->enter("notes/run", code);

    auto answered = link->frame_request(ask);
    ASSERT_TRUE(answered) << answered.error().message;
    ASSERT_TRUE(*answered);
    EXPECT_EQ((*answered)->status, 201);
    EXPECT_EQ((*answered)->content_type, "text/x-echo");
    EXPECT_EQ((*answered)->body, "POST notes/run ann hello");

    ask.instance = "notes/other";
    auto elsewhere = link->frame_request(ask);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_FALSE(*elsewhere);

    ask.instance = "notes/run";
    ask.path = "/throw";
    auto broke = link->frame_request(ask);
    ASSERT_FALSE(broke);
    EXPECT_NE(broke.error().kind, ErrorKind::not_built);
    EXPECT_EQ(broke.error().message, "the frame broke");
    d->arbiter_slot().shutdown();
}

}  // namespace
}  // namespace tarnwick::daemon
