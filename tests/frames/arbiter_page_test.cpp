// The arbiter's page mode: no process, the hello for a page, the channel
// through two pipes whose far ends go to the pump, and the pump's end as
// the arbiter's end. The pump itself is the web server's
// (tests/web/arbiter_host_test.cpp, tests/program/hosted_browser_test.cpp).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_page_test {
namespace {

using testing::env_of;
using testing::HandClock;
using testing::Lines;

// The pump's ends as a test holds them.
struct Ends {
    std::mutex mutex;
    std::condition_variable given;
    int to_page = -1;
    int from_page = -1;
    int starts = 0;

    PagePump pump() {
        return [this](int down, int up) {
            std::lock_guard lock(mutex);
            if (to_page >= 0) ::close(to_page), ::close(from_page);
            to_page = down;
            from_page = up;
            ++starts;
            given.notify_all();
        };
    }
    std::string line() {
        std::string got;
        char c;
        while (::read(to_page, &c, 1) == 1 && c != '\n') got.push_back(c);
        return got;
    }
    void write(const std::string& text) { ASSERT_EQ(::write(from_page, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    ~Ends() {
        if (to_page >= 0) ::close(to_page), ::close(from_page);
    }
};

struct ArbiterPage : ::testing::Test {
    Settings settings(bool with_pump = true) {
        Settings s;
        // Page mode wins over connect mode, and needs no script.
        s.env = env_of({{"TARNWICK1_ARBITER_HOSTED", ""}, {"TARNWICK1_ARBITER_CONNECT", "127.0.0.1:9"}});
        s.console = lines.console();
        s.timing = clock.timing();
        if (with_pump) s.page = ends.pump();
        return s;
    }
    Ends ends;
    Lines lines;
    HandClock clock;
};

TEST_F(ArbiterPage, HelloNamesTheServedCoreAndThereIsNoProcess) {
    auto arbiter = Arbiter::spawn(settings());
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    ASSERT_EQ(ends.starts, 1);
    auto [sender, skey] = *(*arbiter)->channel();
    EXPECT_EQ(ends.line(), R"({"core_path":"","core_url":"/framecore.js","skey":")" + skey + R"(","type":"hello"})");
    EXPECT_EQ((*arbiter)->pid(), std::nullopt);
    EXPECT_EQ(::fcntl(ends.to_page, F_GETPIPE_SZ), 64 * 1024);
    EXPECT_EQ(::fcntl(ends.from_page, F_GETPIPE_SZ), 64 * 1024);

    // A call goes out through the first pipe and its answer comes back
    // through the second.
    auto call = std::async(std::launch::async, [&] {
        return (*arbiter)->call_once(json{{"type", "request"}, {"code", "/c"}, {"frame", "sp/1"}, {"method", "GET"}});
    });
    const json sent = json::parse(ends.line());
    EXPECT_EQ(sent.at("type"), "request");
    ends.write(R"({"skey":")" + skey + R"(","type":"response","id":)" + std::to_string(sent.at("id").get<int>()) +
               R"(,"status":200,"ctype":"text/plain","body":"aGk="})" "\n");
    const Outcome got = call.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "hi");
}

TEST_F(ArbiterPage, ThePumpsEndIsTheArbitersEnd) {
    auto arbiter = Arbiter::spawn(settings());
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    auto [sender, skey] = *(*arbiter)->channel();
    ends.line();
    auto call = std::async(std::launch::async, [&] { return (*arbiter)->call_once(json{{"type", "request"}}); });
    ends.line();
    {
        std::lock_guard lock(ends.mutex);
        ::close(ends.from_page), ::close(ends.to_page);
        ends.from_page = ends.to_page = -1;
    }
    EXPECT_EQ(call.get(), Outcome(std::unexpected(std::string("the arbiter stopped"))));
    sender->wait_closed();
    // The next use starts a page arbiter again, with a new pump and key.
    auto again = (*arbiter)->channel();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(ends.starts, 2);
    EXPECT_NE(again->second, skey);
    EXPECT_EQ(json::parse(ends.line()).at("skey"), again->second);
}

TEST_F(ArbiterPage, NoPumpNoPage) {
    auto arbiter = Arbiter::spawn(settings(false));
    ASSERT_FALSE(arbiter);
    EXPECT_EQ(arbiter.error().message, "the hosted arbiter needs the local web server");
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_page_test
