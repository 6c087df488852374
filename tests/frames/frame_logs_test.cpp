// The frame logs: the ring of every instance, its bound and its repeats;
// the reader's log and error lines reaching them through the daemon's side,
// with the console's exact texts; and the daemon's arbiter settings wired
// to the daemon's own logs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arbiter_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/reader.hpp"

namespace tarnwick::daemon::frame_logs_test {
namespace {

using Texts = std::vector<std::string>;

// Checks the log ring at three levels: directly on FrameLogs, through run_reader fed a scripted
// stream, and through the arbiter settings of a made daemon. ReaderRun keeps a shared pointer to
// the same FrameLogs that it gives the FrameHost, so what the reader stores can be read back once
// read() returns. The expectations compare whole lists, so order, repeats and missing lines all
// count. The last test puts a line in through the settings' host and takes it out through the
// daemon.
Texts numbered(int from, int to) {
    Texts out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

TEST(FrameLogsTest, KeepsTheLastLinesOfEachInstanceWithoutRepeats) {
    // `kept` is fed in order to a new ring, and `lines` is what that ring must then hold.
    struct Case {
        const char* name;
        Texts kept;
        Texts lines;
    };
    const std::vector<Case> cases = {
        {"one line", {"hello"}, {"hello"}},
        {"201 different lines keep the last 200", numbered(1, 201), numbered(2, 201)},
        {"200 lines are all kept", numbered(1, 200), numbered(1, 200)},
        {"a repeat right after itself is kept once", {"a", "a"}, {"a"}},
        {"a line, another, the first again: three", {"a", "b", "a"}, {"a", "b", "a"}},
        {"an empty line is kept, not again right after itself", {"", "", "x", ""}, {"", "x", ""}},
        {"equal only byte for byte", {"a", "a ", "A"}, {"a", "a ", "A"}},
    };
    for (const auto& c : cases) {
        // Each case needs a ring of its own, since all of them use "sp/1" and the lines of one
        // would count in the next.
        FrameLogs logs;
        for (const auto& line : c.kept) logs.keep("sp/1", line);
        EXPECT_EQ(logs.lines("sp/1"), c.lines) << c.name;
    }

    // A repeat does not count against the bound: 200 lines and the last
    // one again drop nothing.
    FrameLogs full;
    for (const auto& line : numbered(1, 200)) full.keep("sp/1", line);
    full.keep("sp/1", "line 200");
    EXPECT_EQ(full.lines("sp/1"), numbered(1, 200));
}

TEST(FrameLogsTest, InstancesHaveRingsOfTheirOwnUntilForgotten) {
    FrameLogs logs;
    // An instance that never kept a line has an empty list; asking for it is not an error.
    EXPECT_EQ(logs.lines("sp/1"), Texts{});
    logs.keep("sp/1", "first");
    logs.keep("sp/2", "first");
    logs.keep("sp/2", "second");
    // "sp" is the beginning of "sp/1" and "sp/2" but a key of its own, so keys are matched whole.
    logs.keep("sp", "no session");
    EXPECT_EQ(logs.lines("sp/1"), Texts{"first"});
    // The parentheses stop the preprocessor from splitting the macro's arguments at the comma
    // inside the braces; lists of one line do without them.
    EXPECT_EQ(logs.lines("sp/2"), (Texts{"first", "second"}));
    EXPECT_EQ(logs.lines("sp"), Texts{"no session"});

    // Forgetting an instance that was never seen must change nothing for the others.
    logs.forget("unknown/9");
    logs.forget("sp/2");
    EXPECT_EQ(logs.lines("sp/2"), Texts{});
    EXPECT_EQ(logs.lines("sp/1"), Texts{"first"});
    // The next line starts a new ring: the forgotten newest line is no
    // longer there to be repeated.
    logs.keep("sp/2", "second");
    EXPECT_EQ(logs.lines("sp/2"), Texts{"second"});
}

// The reader fed a scripted stream, keeping through the daemon's side.
struct ReaderRun {
    arbiter::testing::Lines console;
    std::shared_ptr<FrameLogs> logs = std::make_shared<FrameLogs>();

    void read(const std::string& stream, bool record_alive = true) {
        arbiter::ReaderSetup setup;
        setup.skey = "k";
        setup.replies = std::make_shared<arbiter::Replies>();
        setup.sender = std::make_shared<arbiter::LineQueue>();
        setup.host = std::make_shared<FrameHost>(logs);
        setup.console = console.console();
        setup.record_alive = [record_alive] { return record_alive; };
        // One code path can have several instances: an error with "/code" is kept for both sp/1
        // and sp/2, one with another code for none.
        setup.instances_of = [](std::string_view code) {
            return code == "/code" ? Texts{"sp/1", "sp/2"} : Texts{};
        };
        // Stands in for a read call: it hands out at most `room` bytes and moves `at` on. With 10
        // bytes and room for 4 it returns 4, 4, 2 and then 0, the end of the stream.
        std::size_t at = 0;
        arbiter::run_reader(std::move(setup), [&](char* to, std::size_t room) -> long {
            const std::size_t n = std::min(room, stream.size() - at);
            std::copy_n(stream.data() + at, n, to);
            at += n;
            return static_cast<long>(n);
        });
    }
};

// `rest` is a list of JSON members without braces: "type":"log" becomes {"skey":"k","type":"log"}
// and a newline. The key is the one read() puts in the setup.
std::string stamped(const std::string& rest) { return R"({"skey":"k",)" + rest + "}\n"; }

TEST(FrameLogsTest, TheReaderPrintsEveryLogLineAndKeepsThoseOfInstances) {
    ReaderRun run;
    run.read(stamped(R"("type":"log","line":"booting","frame":null)") +
             stamped(R"("type":"log","line":"no frame")") +
             stamped(R"("type":"log","line":"hello","frame":"sp/1")") +
             stamped(R"("type":"log","line":"hello","frame":"sp/1")") +
             stamped(R"("type":"log","line":"numbered","frame":5)") +
             stamped(R"("type":"log","frame":"sp/2")") +
             stamped(R"("type":"error","message":"worker broke","code":"/code")") +
             stamped(R"("type":"error","message":"elsewhere","code":"/other")") +
             stamped(R"("type":"error","message":"no code")"));

    // Log lines whose frame is null or absent go to the error side as "arbiter " and the text;
    // error lines get a colon after "arbiter".
    EXPECT_EQ(run.console.errors(), (Texts{"arbiter booting", "arbiter no frame", "arbiter: worker broke",
                                           "arbiter: elsewhere", "arbiter: no code"}));
    // Printed each time, kept once: the repeat is the ring's, not the console's.
    EXPECT_EQ(run.console.logs(),
              (Texts{"frame log: hello", "frame log: hello", "frame log: numbered", "frame log: "}));
    EXPECT_EQ(run.logs->lines("sp/1"), (Texts{"hello", "worker broke"}));
    // The log entry for sp/2 has no "line" member and is kept as an empty line, ahead of the
    // worker's error.
    EXPECT_EQ(run.logs->lines("sp/2"), (Texts{"", "worker broke"}));
    // A frame given as a number is printed as a frame log but kept under no instance, not even
    // under its digits.
    EXPECT_EQ(run.logs->lines("5"), Texts{});
}

TEST(FrameLogsTest, NothingIsKeptOnceTheArbiterRecordHasGone) {
    ReaderRun run;
    run.read(stamped(R"("type":"log","line":"late","frame":"sp/1")") +
                 stamped(R"("type":"error","message":"late error","code":"/code")"),
             false);
    // With record_alive answering false the console still gets both lines; only the keeping stops.
    EXPECT_EQ(run.console.logs(), Texts{"frame log: late"});
    EXPECT_EQ(run.console.errors(), Texts{"arbiter: late error"});
    EXPECT_EQ(run.logs->lines("sp/1"), Texts{});
    EXPECT_EQ(run.logs->lines("sp/2"), Texts{});
}

class FrameLogsDaemon : public tarnwick::testing::DaemonTest {};

TEST_F(FrameLogsDaemon, TheDaemonsArbiterKeepsIntoTheDaemonsLogs) {
    auto made = make();
    ASSERT_TRUE(made);
    auto& d = *made;
    const auto settings = arbiter_settings(d);
    // A host built on a FrameLogs other than the daemon's would take this line and leave the next
    // expectation empty.
    settings.host->keep_log("sp/1", "from the reader");
    EXPECT_EQ(d.frame_logs()->lines("sp/1"), Texts{"from the reader"});
    EXPECT_EQ(d.frame_logs()->lines("sp/2"), Texts{});
}

}  // namespace
}  // namespace tarnwick::daemon::frame_logs_test
