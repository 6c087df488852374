// Notifications and the chooser through real D-Bus clients, against the
// desktop stand-in on the test's own session bus; and a page's pick served
// from a scripted owner API to that chooser and back.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "eventually.hpp"
#include "scripted_http.hpp"
#include "session_bus.hpp"
#include "tray/desktop_bus.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace desktop_test {

using testing::Answer;
using testing::Asked;
using testing::ScriptedHttp;
using testing::SessionBus;
using testing::SettingsFor;
using testing::TrayTest;

TEST(FileUri, DecodesToALocalPath) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"file:///home/a/b.txt", "/home/a/b.txt"},
        {"file:///home/a%20b/50%25.txt", "/home/a b/50%.txt"},
        {"file://localhost/srv/x", "/srv/x"},
        {"file:///x/%FF", std::string("/x/\xff")},
        {"file://elsewhere/x", std::nullopt},
        {"https://x/y", std::nullopt},
        {"file:///x/%G1", std::nullopt},
        {"file:///x/%2", std::nullopt},
        {"file:///x/%00y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(path_of_file_uri(c.uri), c.path) << c.uri;
}

class Desktop : public TrayTest {
protected:
    void SetUp() override {
        bus.emplace(temp() / "bus");
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon could not start";
        address.emplace(std::initializer_list<std::pair<const std::string, std::optional<std::string>>>{
            {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
        testing::spill(script(), "cancel\n");
        std::string program = TARNWICK_DESKTOP_STAND_IN, first = record().string(), second = script().string();
        char* argv[] = {program.data(), first.data(), second.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&desktop, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record().string() + ".ready"); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    }
    void TearDown() override {
        if (desktop > 0) {
            ::kill(desktop, SIGTERM);
            ::waitpid(desktop, nullptr, 0);
        }
    }
    std::filesystem::path record() const { return temp() / "desktop.txt"; }
    std::filesystem::path script() const { return temp() / "answer.txt"; }
    std::string recorded() const { return testing::slurp(record()); }

    std::optional<SessionBus> bus;
    std::optional<SettingsFor> address;
    pid_t desktop = 0;
};

TEST_F(Desktop, NotifyCallsTheNotificationServer) {
    notify("Ada wants to be you");
    EXPECT_EQ(recorded(), "Notify|Tarnwick|0|tarnwick|Tarnwick|Ada wants to be you|0|0|-1\n");
}

TEST_F(Desktop, TheChooserAsksForSeveralFilesOrFolders) {
    testing::spill(script(), "file:///srv/a%20b.txt\nfile:///srv/%FFbad\nfile:///srv/c\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_paths("Add to Notes", false, "alice"), (std::vector<std::string>{"/srv/a b.txt", "/srv/c"}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tray: chooser answer for alice: left out a path that is not UTF-8"), std::string::npos) << err;
    EXPECT_EQ(choose_paths("Add to this space", true, "alice"), (std::vector<std::string>{"/srv/a b.txt", "/srv/c"}));
    testing::spill(script(), "cancel\n");
    EXPECT_TRUE(choose_paths("Add to Notes", false, "alice").empty());
    EXPECT_EQ(recorded(),
              "OpenFile||Add to Notes|multiple=true|directory=false\n"
              "OpenFile||Add to this space|multiple=true|directory=true\n"
              "OpenFile||Add to Notes|multiple=true|directory=false\n");
}

TEST_F(Desktop, WithoutAPortalTheChooserAnswersNothing) {
    ::kill(desktop, SIGTERM);
    ::waitpid(desktop, nullptr, 0);
    desktop = 0;
    EXPECT_TRUE(choose_paths("Add to Notes", false, "alice").empty());
    ::testing::internal::CaptureStderr();
    notify("nobody hears");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("tray: notification: "), std::string::npos);
}

// A desktop tray's pass: a page's pick reaches the chooser and its answer
// the page; notices become notifications.
TEST_F(Desktop, PicksAndNoticesOfADueProfile) {
    std::mutex mutex;
    std::string pick = R"({"id":"p1","title":"Notes","mode":"dirs"})";
    ScriptedHttp server([&](const Asked& a) -> Answer {
        std::lock_guard lock(mutex);
        if (a.target == "/owner/api/session") return {200, R"({"token":"tok"})"};
        if (a.target == "/owner/api/profiles/switch") return {200, "null"};
        if (a.method == "GET" && a.target == "/owner/api/pick") return {200, std::exchange(pick, "null")};
        if (a.method == "POST" && a.target == "/owner/api/pick") return {204, ""};
        if (a.target == "/owner/api/os_notifications") return {200, R"([{"text":"a notice"},{"text":5}])"};
        return {404, "no"};
    });
    SettingsFor port({{"STAND_IN_PORT", std::to_string(server.port())}});
    make_profile("alice");
    auto s = supervisor("alice");
    s.opener = [](const std::string&, Opening) {};
    ASSERT_TRUE(s.start("alice"));
    testing::spill(script(), "file:///srv/one\nfile:///srv/two\n");
    EXPECT_FALSE(serve_picks(s, {"alice"}));
    serve_notices(s, {"alice"});
    ASSERT_TRUE(server.wait_for([](const std::vector<Asked>& asked) {
        for (const auto& a : asked)
            if (a.method == "POST" && a.target == "/owner/api/pick") return true;
        return false;
    }));
    for (const auto& a : server.asked())
        if (a.method == "POST" && a.target == "/owner/api/pick") {
            EXPECT_EQ(a.body, R"({"id":"p1","paths":["/srv/one","/srv/two"]})");
            EXPECT_EQ(a.authorization, "Bearer tok");
        }
    ASSERT_TRUE(testing::eventually([&] { return recorded().find("Notify|") != std::string::npos; },
                                    std::chrono::seconds(60), std::chrono::milliseconds(20)));
    EXPECT_NE(recorded().find("OpenFile||Add to Notes|multiple=true|directory=true\n"), std::string::npos);
    EXPECT_NE(recorded().find("Notify|Tarnwick|0|tarnwick|Tarnwick|a notice|0|0|-1\n"), std::string::npos);
    // A cancelled chooser still answers, with no paths.
    {
        std::lock_guard lock(mutex);
        pick = R"({"id":"p2"})";
    }
    testing::spill(script(), "cancel\n");
    (void)serve_picks(s, {"alice"});
    ASSERT_TRUE(server.wait_for([](const std::vector<Asked>& asked) {
        for (const auto& a : asked)
            if (a.method == "POST" && a.body == R"({"id":"p2","paths":[]})") return true;
        return false;
    }));
    s.stop_all();
}

}  // namespace desktop_test
}  // namespace tarnwick::tray
