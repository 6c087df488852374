// Code folders and their instances with the real Deno: workers started,
// told of their instances, reloaded and stopped with their last instance;
// pins and links that lead out refused before a start; the arbiter killed
// and its workers started and told again; restart claims.

#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_instances_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;
using testing::env_of;
using testing::HandClock;
using testing::Lines;

const fs::path k_hooks_frame = fs::path(TARNWICK_TEST_DATA) / "frames" / "hooks";

// Notes the log lines kept and the instances whose lines were forgotten.
class ForgetfulLogs : public testing::KeptLogs {
public:
    void forget_log(std::string_view frame) override {
        std::lock_guard lock(mutex);
        forgotten.emplace_back(frame);
    }
    std::vector<std::string> forgotten;
};

class ArbiterInstances : public ::testing::Test {
protected:
    ArbiterInstances() {
        fs::copy(k_hooks_frame, frame(), fs::copy_options::recursive);
    }
    fs::path frame() const { return temp.path() / "hooks"; }
    std::shared_ptr<Arbiter> spawn() {
        Settings s = testing::real_deno(temp.path());
        s.console = lines.console();
        s.timing = clock.timing();
        s.host = logs;
        auto made = Arbiter::spawn(std::move(s));
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }
    // What the worker of the hooks frame answers for `instance`, or the
    // error of the call.
    static std::string ask(Arbiter& arbiter, const fs::path& folder, std::string path = "/",
                           std::string instance = "sp/1") {
        const json request{{"type", "request"}, {"code", code_key(folder)}, {"frame", std::move(instance)},
                           {"method", "GET"},   {"path", std::move(path)},  {"peer", json::object()}};
        const Outcome outcome = arbiter.call(request);
        return outcome ? outcome->body : "error: " + outcome.error();
    }
    std::vector<std::string> frame_logs() const { return lines.logs(); }

    tarnwick::testing::TempFolder temp;
    Lines lines;
    HandClock clock;
    std::shared_ptr<ForgetfulLogs> logs = std::make_shared<ForgetfulLogs>();
};

TEST_F(ArbiterInstances, TheStartMessageCarriesTheFolderItsRootAndItsNetwork) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    spill(frame() / "public" / "index.html", "<p>hi</p>");
    const auto message = arbiter->start_msg(frame());
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, (json{{"type", "start"},
                              {"code", code_key(frame())},
                              {"dir", plain_path(frame())},
                              {"root", plain_path(frame() / "public")},
                              {"net", {"example.test:443"}},
                              {"entry", file_url(frame() / "frame.ts")}}));
    spill(frame() / "frame.json", "{broken");
    const auto broken = arbiter->start_msg(frame());
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ(broken->at("net"), json::array());
}

TEST_F(ArbiterInstances, WorkersAreToldOfTheirInstancesAndStopWithTheLast) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    arbiter->enter("sp/1", frame());
    arbiter->enter("sp/2", frame().string() + "//");  // the same folder spelled otherwise
    EXPECT_TRUE(arbiter->code_running(frame()));
    EXPECT_EQ(arbiter->running(), 2u);
    EXPECT_TRUE(arbiter->is_running("sp/1"));
    EXPECT_FALSE(arbiter->is_running(code_key(frame())));
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");
    // A worker already runs the folder: it is not replaced.
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    EXPECT_EQ(ask(*arbiter, frame()), "v1 2");

    arbiter->wake("sp/1");
    arbiter->wake("sp/1");  // told once
    arbiter->wake("sp/9");  // not running here
    arbiter->wake("sp/2");
    ASSERT_TRUE(lines.wait(0, 2));
    EXPECT_EQ(arbiter->told_of(frame()).size(), 2u);
    arbiter->stop_frame("sp/1");  // another instance runs on: told it is off
    ASSERT_TRUE(lines.wait(0, 3));
    EXPECT_EQ(frame_logs(), (std::vector<std::string>{"frame log: on sp/1", "frame log: on sp/2", "frame log: off sp/1"}));
    EXPECT_EQ(ask(*arbiter, frame()), "v1 3");

    arbiter->stop_frame("sp/2");  // the last: the worker is stopped
    arbiter->stop_frame("sp/2");  // unknown by now: nothing is sent
    EXPECT_EQ(ask(*arbiter, frame()), "error: no worker runs " + code_key(frame()));
    EXPECT_EQ(arbiter->running(), 0u);
    EXPECT_FALSE(arbiter->code_running(frame()));
    EXPECT_TRUE(arbiter->told_of(std::nullopt).empty());
}

TEST_F(ArbiterInstances, AReloadStartsTheWorkerAgainAndTellsItAgain) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    arbiter->enter("sp/1", frame());
    arbiter->wake("sp/1");
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");

    std::string code = slurp(frame() / "frame.ts");
    code.replace(code.find("\"v1\""), 4, "\"v2\"");
    spill(frame() / "frame.ts", code);
    ASSERT_TRUE(arbiter->reload_frame("sp/1"));
    EXPECT_EQ(ask(*arbiter, frame()), "v2 1");
    ASSERT_TRUE(lines.wait(0, 2));
    EXPECT_EQ(frame_logs(), (std::vector<std::string>{"frame log: on sp/1", "frame log: on sp/1"}));
    // An instance not running here reloads nothing.
    ASSERT_TRUE(arbiter->reload_frame("sp/9"));
    std::lock_guard lock(logs->mutex);
    EXPECT_EQ(logs->forgotten, std::vector<std::string>{"sp/1"});
}

TEST_F(ArbiterInstances, APinnedFolderChangedByOneByteIsRefused) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    const std::string approved = updates::fingerprint(frame());
    std::string code = slurp(frame() / "frame.ts");
    code.back() = code.back() == '\n' ? ' ' : '\n';
    spill(frame() / "frame.ts", code);
    EXPECT_EQ(arbiter->start_frame(frame(), approved).error(), "this frame changed since it was approved");
    EXPECT_FALSE(arbiter->code_running(frame()));

    // Approved as it is now, it starts; a later change refuses its restart
    // while the worker it has keeps running.
    ASSERT_TRUE(arbiter->start_frame(frame(), updates::fingerprint(frame())));
    arbiter->enter("sp/1", frame());
    spill(frame() / "notes.txt", "added");
    EXPECT_EQ(arbiter->reload_frame("sp/1").error(), "this frame changed since it was approved");
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");

    // The last instance's stop drops the pin.
    arbiter->stop_frame("sp/1");
    EXPECT_TRUE(arbiter->start_frame(frame(), std::nullopt));
}

TEST_F(ArbiterInstances, AFolderHoldingALinkThatLeadsOutIsRefused) {
    spill(temp.path() / "outside" / "secret", "not the frame's");
    struct Case {
        const char* what;
        fs::path link;    // inside the frame
        fs::path target;  // as written in the link
        bool refused;
    };
    const Case cases[] = {
        {"a link to a file elsewhere", "leak", temp.path() / "outside" / "secret", true},
        {"a relative link climbing out", "lib/up", "../../outside", true},
        {"a link in the served root", "public/out", temp.path() / "outside", true},
        {"a link to a missing place outside", "gone", "/nonexistent/tarnwick", true},
        {"a link from the served root into the rest of the folder", "public/code", "../frame.ts", true},
        {"a link that stays inside", "lib/code", "../frame.ts", false},
    };
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(frame());
        fs::copy(k_hooks_frame, frame(), fs::copy_options::recursive);
        fs::create_directories((frame() / c.link).parent_path());
        fs::create_symlink(c.target, frame() / c.link);
        const auto started = arbiter->start_code(frame());
        if (c.refused) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(),
                      "the frame's folder holds a link that leads outside it: " + plain_path(frame() / c.link));
        } else {
            EXPECT_TRUE(started) << started.error();
        }
    }
}

TEST_F(ArbiterInstances, AKilledArbiterIsStartedAgainWithItsWorkersAndInstances) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    arbiter->enter("sp/1", frame());
    arbiter->enter("sp/2", frame());
    arbiter->wake("sp/1");
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");
    auto hung = std::async(std::launch::async, [&] { return ask(*arbiter, frame(), "/hang"); });
    ASSERT_TRUE(lines.wait(0, 2));  // "on sp/1" and "hanging"
    const int first = *arbiter->pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The waiting request fails with the arbiter; its retry reaches the
    // new one, whose worker hangs again.
    ASSERT_TRUE(lines.wait(0, 4));
    // The next call finds the arbiter started again, the folder's worker
    // with it (counting from one) and the told instance told again; the
    // untold one is not.
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");
    ASSERT_NE(arbiter->pid(), std::nullopt);
    EXPECT_NE(*arbiter->pid(), first);
    const auto logged = frame_logs();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "frame log: on sp/1"), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "frame log: on sp/2"), 0);
    // Killed again, the retried request fails for good.
    ASSERT_EQ(::kill(*arbiter->pid(), SIGKILL), 0);
    EXPECT_EQ(hung.get(), "error: the arbiter stopped");
}

TEST_F(ArbiterInstances, RequestsAndCardsReachTheInstancesBackend) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    arbiter->enter("sp/1", frame());

    const Outcome echo = arbiter->request("sp/1", "POST", "/echo", json{{"who", "ann"}}, "hello");
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(*echo, (Reply{201, "text/x-echo", R"(POST sp/1 {"who":"ann"} hello)"}));
    const Outcome empty = arbiter->request("sp/1", "PUT", "/echo", json{{"who", "bo"}}, "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->body, R"(PUT sp/1 {"who":"bo"} )");
    EXPECT_EQ(arbiter->request("sp/9", "GET", "/", json::object(), "").error(), "sp/9 is not running here");

    EXPECT_EQ(arbiter->card("sp/1", "/page"), (json{{"title", "card of /page"}}));
    EXPECT_EQ(arbiter->card("sp/1", "/none"), std::nullopt);  // the hook's null
    EXPECT_EQ(arbiter->card("sp/9", "/page"), std::nullopt);
}

TEST_F(ArbiterInstances, AQuietWorkerIsRestartedOnceForAllItsWaitingRequests) {
    testing::EnvMap env({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
    Settings s = testing::real_deno(temp.path());
    s.env = env.lookup();
    s.console = lines.console();
    s.timing = clock.timing();
    s.host = logs;
    auto made = Arbiter::spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message;
    auto arbiter = *made;
    ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
    arbiter->enter("sp/1", frame());
    arbiter->wake("sp/1");
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");

    // Three requests hang together; only their time-out is short, not the
    // restart's start.
    env.set("TARNWICK1_FRAME_TIMEOUT_MS", "300");
    std::vector<std::future<Outcome>> quiet;
    for (int i = 0; i < 3; ++i)
        quiet.push_back(std::async(std::launch::async,
                                   [&] { return arbiter->request("sp/1", "GET", "/hang", json::object(), ""); }));
    ASSERT_TRUE(lines.wait(0, 4));  // "on sp/1" and three "hanging"
    env.set("TARNWICK1_FRAME_TIMEOUT_MS", "60000");
    clock.advance(std::chrono::seconds(1));  // the restart is claimed after they all began
    for (auto& q : quiet) EXPECT_EQ(q.get().error(), "the frame did not answer in time");

    const auto errors = lines.errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "arbiter: sp/1 went quiet — restarting its worker"), 1);
    EXPECT_EQ(ask(*arbiter, frame()), "v1 1");  // a new worker
    ASSERT_TRUE(lines.wait(0, 5));
    EXPECT_EQ(frame_logs().back(), "frame log: on sp/1");  // told again
}

TEST_F(ArbiterInstances, OneRestartIsClaimedPerQuietSpell) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    const auto t0 = clock.timing().now();
    EXPECT_TRUE(arbiter->claim_restart(frame(), t0 - std::chrono::hours(1)));  // nothing recorded
    EXPECT_FALSE(arbiter->claim_restart(frame(), t0 - std::chrono::nanoseconds(1)));
    EXPECT_TRUE(arbiter->claim_restart(frame(), t0));  // equal to the recorded instant
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(arbiter->claim_restart(frame(), t0 + std::chrono::seconds(1)));  // records t0 + 1 s
    EXPECT_FALSE(arbiter->claim_restart(frame().string() + "/", t0));  // the same folder
    EXPECT_TRUE(arbiter->claim_restart(temp.path() / "other", t0 - std::chrono::hours(1)));
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_instances_test
