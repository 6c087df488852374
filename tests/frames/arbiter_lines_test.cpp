// The arbiter's pure pieces: the mode, the searches, the paths and URLs,
// the Deno command line with its confinement, the time-out, the line
// splitter with its bound, and the decoding of one incoming line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "frames/channel.hpp"
#include "frames/reader.hpp"
#include "frames/replies.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_lines_test {
namespace {

namespace fs = std::filesystem;
using testing::env_of;

TEST(ArbiterMode, IsPickedByTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        ModeKind kind;
        std::string address;
    };
    // Being set is enough for either variable, even with an empty value. The hosted one wins when
    // both are set, and the address then stays empty although the other variable holds one. A
    // hosted value that is not valid UTF-8, here the lone byte 0xff, does not count, so the choice
    // falls through to connect.
    const std::vector<Case> cases = {
        {{}, ModeKind::spawn, ""},
        {{{"TARNWICK1_ARBITER_HOSTED", ""}}, ModeKind::page, ""},
        {{{"TARNWICK1_ARBITER_HOSTED", "1"}, {"TARNWICK1_ARBITER_CONNECT", "127.0.0.1:9"}}, ModeKind::page, ""},
        {{{"TARNWICK1_ARBITER_HOSTED", "\xff"}, {"TARNWICK1_ARBITER_CONNECT", "127.0.0.1:9"}}, ModeKind::connect,
         "127.0.0.1:9"},
        {{{"TARNWICK1_ARBITER_CONNECT", ""}}, ModeKind::connect, ""},
    };
    for (const auto& c : cases) {
        const Mode mode = choose_mode(env_of(c.env));
        EXPECT_EQ(mode.kind, c.kind);
        EXPECT_EQ(mode.address, c.address);
    }
}

TEST(ArbiterSearch, FindsDenoAndTheScriptInOrder) {
    tarnwick::testing::TempFolder temp;
    const fs::path program = temp.path() / "bin";
    fs::create_directories(program);
    // The override comes back unchanged, relative and without a check that it exists; no such file
    // is made here.
    EXPECT_EQ(deno(env_of({{"TARNWICK1_DENO", "rel/deno"}}), program), fs::path("rel/deno"));
    EXPECT_EQ(deno(env_of({}), program), fs::path("deno"));
    fs::create_directories(program / "deno");  // a folder is not the program
    EXPECT_EQ(deno(env_of({}), program), fs::path("deno"));
    // The empty folder has to go first, since the file written next takes the same name.
    fs::remove(program / "deno");
    tarnwick::testing::spill(program / "deno", "");
    EXPECT_EQ(deno(env_of({}), program), program / "deno");
    // With no program folder to look in, the bare name is the answer, even though the file written
    // above still exists.
    EXPECT_EQ(deno(env_of({}), std::nullopt), fs::path("deno"));

    // The override is taken as it is, existing or not.
    EXPECT_EQ(*script_path(env_of({{"TARNWICK1_ARBITER", "no/such.ts"}}), {}), fs::path("no/such.ts"));
    // The first folder stays empty for now, so a hit in the second shows that the search moves on
    // when a folder holds neither form of the script.
    const fs::path first = temp.path() / "first", second = temp.path() / "second";
    tarnwick::testing::spill(second / "arbiter" / "arbiter.ts", "");
    fs::create_directories(first);
    auto found = script_path(env_of({}), {first, second});
    ASSERT_TRUE(found) << found.error().message;
    // The expected path is canonical because the result has its links resolved; a temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(*found, fs::canonical(second / "arbiter" / "arbiter.ts"));
    tarnwick::testing::spill(second / "arbiter.ts", "");  // the folder's own file comes first
    EXPECT_EQ(*script_path(env_of({}), {first, second}), fs::canonical(second / "arbiter.ts"));
    // A link counts as what it points to: the answer is the target's path in the second folder,
    // not the link's own path in the first.
    fs::create_symlink(second / "arbiter.ts", first / "arbiter.ts");
    EXPECT_EQ(*script_path(env_of({}), {first, second}), fs::canonical(second / "arbiter.ts"));
}

TEST(ArbiterPaths, PlainTextAndFileUrls) {
    // The literals are split before the "c" because a hex escape takes in every hex digit that
    // follows, and c is one. The byte 0xff cannot occur in UTF-8 and turns into U+FFFD, whose
    // encoding is EF BF BD.
    EXPECT_EQ(plain_path("/a/b\xff" "c"), "/a/b\xEF\xBF\xBD" "c");
    // A lead byte whose continuation byte is missing gives one replacement character as well, so a
    // key is valid UTF-8 even when the folder's name is not.
    EXPECT_EQ(code_key("/f/\xc3"), "/f/\xEF\xBF\xBD");
    // Space, #, % and ? are escaped because they would end or alter the path part of a URL. Paths
    // without a leading slash are given one, backslashes become slashes, the colon of a drive
    // stays, and letters beyond ASCII are passed through unescaped.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"/srv/frames/a b#c%d?e/frame.ts", "file:///srv/frames/a%20b%23c%25d%3Fe/frame.ts"},
        {"", "file:///"},
        {"rel/x", "file:///rel/x"},
        {"C:\\f\\frame.ts", "file:///C:/f/frame.ts"},
        {"/é/ü", "file:///é/ü"},
    };
    for (const auto& [path, url] : urls) EXPECT_EQ(file_url(path), url) << path;
}

TEST(ArbiterCommand, KeepsTheOrderAndConfinesTheProcess) {
    const Confinement confine{{"/p/vault.db", "/p/control.sock"}, 8123};
    const auto args = deno_arguments("/s/deno.json", "/s/arbiter.ts", confine);
    // The whole list is compared, so order counts too: Deno takes options only before the script,
    // and whatever follows the script is handed to it as arguments. The one confined port is
    // denied under six spellings of the local and unspecified addresses, since Deno matches the
    // host as it is written and --allow-net admits all the rest.
    const std::vector<std::string> want = {
        "run", "--quiet", "--no-prompt", "--unstable-worker-options", "--v8-flags=--max-old-space-size=512",
        "--config", "/s/deno.json", "--allow-read",
        "--deny-read=/p/vault.db,/p/control.sock", "--deny-write", "--allow-net",
        "--deny-net=127.0.0.1:8123,localhost:8123,[::1]:8123,0.0.0.0:8123,[::]:8123,[::ffff:127.0.0.1]:8123",
        "--deny-env", "--deny-run", "--deny-ffi", "--deny-sys", "--no-remote", "--no-npm", "/s/arbiter.ts"};
    EXPECT_EQ(args, want);
    const auto open = deno_arguments("deno.json", "arbiter.ts", {});
    EXPECT_EQ(std::count(open.begin(), open.end(), std::string("--allow-write")), 0);
    EXPECT_EQ(std::count(open.begin(), open.end(), std::string("--deny-write")), 1);
    // With no paths and no port, the --deny-read= and --deny-net= arguments are left out rather
    // than passed without a value, because Deno reads a bare deny flag as denying everything of
    // that kind.
    EXPECT_EQ(open.size(), want.size() - 2);
    // With its channel, the arbiter may open that one path, which is its
    // script's argument.
    const auto channelled = deno_arguments("deno.json", "arbiter.ts", {}, "/tmp/tarnwick-arbiter-x/channel");
    // The general denial must make way for the single allowed path: in Deno a deny flag beats an
    // allow flag, so keeping both would leave the channel closed to writing.
    EXPECT_EQ(std::count(channelled.begin(), channelled.end(), std::string("--deny-write")), 0);
    EXPECT_EQ(std::count(channelled.begin(), channelled.end(),
                         std::string("--allow-write=/tmp/tarnwick-arbiter-x/channel")), 1);
    EXPECT_EQ(channelled.back(), "/tmp/tarnwick-arbiter-x/channel");
    EXPECT_EQ(channelled[channelled.size() - 2], "arbiter.ts");
}

TEST(ArbiterTimeout, ReadsWholeMillisecondsElseThirtySeconds) {
    // Only digits with an optional leading plus are read. Zero is a valid value and does not mean
    // the default. A minus, a space, trailing letters or a number too large for the type make the
    // whole text invalid, so "2x" gives 30000 and not 2.
    const std::vector<std::pair<std::optional<std::string>, long>> cases = {
        {"250", 250},   {"+250", 250}, {"0", 0},        {std::nullopt, 30'000}, {"", 30'000}, {"+", 30'000},
        {"-5", 30'000}, {"2x", 30'000}, {"abc", 30'000}, {" 5", 30'000},       {"99999999999999999999", 30'000},
    };
    for (const auto& [text, ms] : cases) {
        std::map<std::string, std::string> env;
        // A missing value leaves the variable out of the map, which keeps "unset" apart from "set
        // but empty"; both must lead to the default.
        if (text) env["TARNWICK1_FRAME_TIMEOUT_MS"] = *text;
        EXPECT_EQ(request_timeout(env_of(env)).count(), ms) << text.value_or("(unset)");
    }
}

// Feeds the splitter from pieces of bytes, as reads would come.
std::vector<std::pair<LineSplitter::Got, std::string>> split(std::vector<std::string> reads, std::size_t cap) {
    LineSplitter splitter(cap);
    std::size_t next = 0;
    // Behaves like a read call: it gives at most n bytes from one piece, keeps the rest of that
    // piece for the next call and never joins two pieces. It returns 0 once all are used up. The
    // pieces must not be empty, because their 0 would look like the end of the input.
    const auto read = [&](char* p, std::size_t n) -> long {
        if (next == reads.size()) return 0;
        std::string& r = reads[next];
        const std::size_t take = std::min(n, r.size());
        std::copy_n(r.data(), take, p);
        r.erase(0, take);
        if (r.empty()) ++next;
        return static_cast<long>(take);
    };
    std::vector<std::pair<LineSplitter::Got, std::string>> got;
    for (;;) {
        auto piece = splitter.next(read);
        if (piece.got == LineSplitter::Got::end) return got;
        got.emplace_back(piece.got, piece.text);
    }
}

TEST(ArbiterLines, SplitAtNewlinesAndSkipWhatIsTooLong) {
    using G = LineSplitter::Got;
    using Out = std::vector<std::pair<G, std::string>>;
    // The carriage return before a newline is dropped, "b" and "c" from two reads form one line, a
    // bare newline gives an empty line, and a last line without a newline still counts.
    EXPECT_EQ(split({"a\r\nb", "c\n", "\n", "last"}, 100), (Out{{G::line, "a"}, {G::line, "bc"}, {G::line, ""},
                                                                 {G::line, "last"}}));
    // A line of exactly the cap is kept; one byte more is skipped to its
    // newline, the next line read whole.
    EXPECT_EQ(split({"12345\n123456\nok\n"}, 5), (Out{{G::line, "12345"}, {G::too_long, "123456"}, {G::line, "ok"}}));
    // An over-long line without its end in one read is cut off early and
    // its rest dropped, however many reads it takes.
    const std::string big(20'000, 'x');
    // The two big pieces and "tail" form a single line of 40,004 bytes, so exactly two results are
    // expected: one over-long notice and the line after it.
    const auto got = split({big, big, "tail\nnext\n"}, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, G::too_long);
    // Only the first k_head bytes of the dropped line are reported, however long it was.
    EXPECT_EQ(got[0].second.size(), LineSplitter::k_head);
    EXPECT_EQ(got[1], (std::pair{G::line, std::string("next")}));
    // An over-long last line without a newline yields nothing more, and
    // one a byte over the cap is no line either.
    EXPECT_EQ(split({big}, 1000).size(), 1u);
    EXPECT_EQ(split({"123456"}, 5), (Out{{G::too_long, "123456"}}));
    // Six bytes arrive against a cap of five, yet the line is kept: the trailing carriage return
    // is not counted, unlike the sixth digit in the case above.
    EXPECT_EQ(split({"12345\r"}, 5), (Out{{G::line, "12345"}}));
    EXPECT_EQ(k_line_cap, std::size_t{64} * 1024 * 1024);
}

TEST(ArbiterQueue, HoldsSixtyFourLinesAndEndsForEveryone) {
    LineQueue queue;
    // These sends must return without waiting, as nobody takes lines yet; a smaller queue would
    // hang the test here.
    for (std::size_t i = 0; i < k_queue_lines; ++i) ASSERT_TRUE(queue.send(std::to_string(i) + "\n"));
    std::thread late([&] { EXPECT_TRUE(queue.send("late\n")); });  // waits for room
    // Frees one place. Whether the late sender was already waiting or only starts now, its line
    // can enter only after this take, and so it comes out last.
    EXPECT_EQ(queue.take(), "0\n");
    late.join();
    for (std::size_t i = 1; i < k_queue_lines; ++i) EXPECT_EQ(queue.take(), std::to_string(i) + "\n");
    EXPECT_EQ(queue.take(), "late\n");
    // The queue is empty at this point, so the take can end only through the close below. The
    // result is the same if the close happens to come first.
    std::thread waiting([&] { EXPECT_EQ(queue.take(), std::nullopt); });
    queue.close();
    waiting.join();
    EXPECT_FALSE(queue.send("lost\n"));
    EXPECT_FALSE(queue.open());
}

// The writer's batch: everything queued comes out at once in queue order,
// a full queue's waiting sender gets its room from it, and a closed queue
// gives nothing, also to a writer already waiting.
TEST(ArbiterQueue, TakesAllQueuedLinesAtOnceInOrder) {
    LineQueue queue;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < k_queue_lines; ++i) {
        sent.push_back(std::to_string(i) + "\n");
        ASSERT_TRUE(queue.send(sent.back()));
    }
    std::thread late([&] { EXPECT_TRUE(queue.send("late\n")); });  // waits for room
    // The late line cannot be part of this batch, because the queue stays full until the batch is
    // taken. It must turn up alone in the next one.
    EXPECT_EQ(queue.take_all(), sent);
    late.join();
    EXPECT_EQ(queue.take_all(), std::vector<std::string>{"late\n"});
    // An empty batch is the sign that the queue has closed; while it is open, the call waits for a
    // line instead.
    std::thread waiting([&] { EXPECT_TRUE(queue.take_all().empty()); });
    queue.close();
    waiting.join();
}

TEST(ArbiterReplies, TheEndOfAChannelFailsOnlyTheCallsMadeOnIt) {
    // After a restart, the old channel's reader may end while calls wait on
    // the new one: those must go on waiting for their own answers.
    Replies replies;
    // A channel is known by its address alone. Both variables hold 0, so a comparison by value
    // would mix them up and fail the fresh call too.
    const int old_channel = 0, new_channel = 0;
    auto stale = replies.enter(1, &old_channel);
    auto fresh = replies.enter(2, &new_channel);
    replies.fail_all("the arbiter stopped", &old_channel);
    // A wait of zero seconds only looks: the failure must already be there when fail_all returns.
    EXPECT_EQ(stale->wait_for(std::chrono::seconds(0)), Outcome(std::unexpected(std::string("the arbiter stopped"))));
    // No value means that the call is still waiting, which differs from an outcome that holds an
    // error.
    EXPECT_FALSE(fresh->wait_for(std::chrono::seconds(0)).has_value());
    // A failed call is no longer entered, so an answer that arrives late for it finds no one and
    // is reported as not delivered.
    EXPECT_FALSE(replies.complete(1, Reply{}));
    Reply ok;
    ok.body = "ok";
    EXPECT_TRUE(replies.complete(2, ok));
    EXPECT_EQ(fresh->wait_for(std::chrono::seconds(0)), Outcome(ok));
    EXPECT_EQ(replies.waiting(), 0u);
}

TEST(ArbiterIncoming, DecodesEachTypeAsTheReaderActsOnIt) {
    using K = Incoming::Kind;
    const std::string k = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string line;
        K kind;
    };
    // The key is judged before the type: if skey is missing, different or not a string, the line
    // is stray even when its type is a known one. With the right key, a type that is unknown,
    // absent or not a string makes the line ignored instead.
    const std::vector<Case> kinds = {
        {"plain text", K::stray},
        {"[1,2]", K::stray},
        {R"({"type":"log","line":"x"})", K::stray},
        {R"({"skey":"other","type":"log"})", K::stray},
        {R"({"skey":5,"type":"log"})", K::stray},
        {R"({"skey":")" + k + R"(","type":"ready"})", K::ignored},
        {R"({"skey":")" + k + R"(","type":"mystery"})", K::ignored},
        {R"({"skey":")" + k + R"(","type":7})", K::ignored},
        {R"({"skey":")" + k + R"("})", K::ignored},
        {R"({"skey":")" + k + R"(","type":"kv","id":7})", K::kv},
        {R"({"skey":")" + k + R"(","type":"file"})", K::file},
        {R"({"skey":")" + k + R"(","type":"key","name":"w"})", K::key},
        {R"({"skey":")" + k + R"(","type":"push","data":"d"})", K::push},
        {R"({"skey":")" + k + R"(","type":"log"})", K::log},
        {R"({"skey":")" + k + R"(","type":"error"})", K::error},
        {R"({"skey":")" + k + R"(","type":"started","id":1})", K::answer},
        {R"({"skey":")" + k + R"(","type":"response","id":1})", K::answer},
    };
    for (const auto& c : kinds) EXPECT_EQ(read_line(c.line, k).kind, c.kind) << c.line;

    // Adds the opening brace, the right key and the closing brace, so the argument must be bare
    // fields without a brace or a leading comma.
    const auto stamp = [&](std::string rest) { return R"({"skey":")" + k + R"(",)" + rest + "}"; };
    // For these requests the id is kept as the JSON value it came as, and a missing one is null;
    // only answers and errors have theirs turned into a waiter number.
    EXPECT_EQ(read_line(stamp(R"("type":"kv","id":7)"), k).id, json(7));
    EXPECT_TRUE(read_line(stamp(R"("type":"kv")"), k).id.is_null());
    EXPECT_EQ(read_line(stamp(R"("type":"key","id":"x","name":3)"), k).text, "");
    // Push data of the wrong type is reported as absent, while a wrong-typed name or log line
    // becomes an empty string.
    EXPECT_EQ(read_line(stamp(R"("type":"push","data":3)"), k).data, std::nullopt);
    EXPECT_EQ(read_line(stamp(R"("type":"push","data":"hi")"), k).data, "hi");
    const auto log = read_line(stamp(R"("type":"log","line":"l","frame":"sp/1")"), k);
    EXPECT_EQ(log.text, "l");
    EXPECT_EQ(log.frame, json("sp/1"));
    EXPECT_TRUE(read_line(stamp(R"("type":"log","line":7)"), k).frame.is_null());
    EXPECT_EQ(read_line(stamp(R"("type":"log","line":7)"), k).text, "");
    const auto error = read_line(stamp(R"("type":"error","id":9,"code":"/c")"), k);
    EXPECT_EQ(error.waiter, 9u);
    EXPECT_EQ(error.text, "arbiter error");
    EXPECT_EQ(error.code, "/c");

    // Ids that name no call count as 0.
    for (const std::string id : {R"("9")", "-3", "2.5", "null", "[]"})
        EXPECT_EQ(read_line(stamp(R"("type":"response","id":)" + id), k).waiter, 0u) << id;
}

// Answers are read from the line's bytes when they can be; whatever that
// scan accepts or gives up on, the outcome is the full parse's.
TEST(ArbiterIncoming, AnswersReadFromTheBytesAgreeWithTheFullParse) {
    using K = Incoming::Kind;
    const std::string k = "0123456789abcdef0123456789abcdef";
    // Kept as a bare field so that the cases can put it anywhere in the object, also beside a
    // second skey.
    const std::string sk = R"("skey":")" + k + R"(")";
    struct Case {
        std::string line;
        K kind;
        // An id must be a whole number that fits in 64 bits. 18446744073709551615 is the largest
        // and is kept; one more gives 0 rather than wrapping round, and 1e2 gives 0 because JSON
        // reads it as a floating-point number.
        std::uint64_t waiter;
    };
    // When a field is repeated the last one wins, as in the full parse: ids 1 and 2 give 2, a
    // later "x" undoes the 2 before it, and a later wrong skey makes the line stray. Text that is
    // not valid JSON is stray even if the key and type were already read, as with 05, a trailing
    // comma, words after the brace or a missing brace.
    const std::vector<Case> cases = {
        {"{" + sk + R"(,"type":"response","id":12,"status":201,"ctype":"a/b","body":"aGk="})", K::answer, 12},
        {" { " + sk + R"( , "type" : "started" ,"id":3 } )", K::answer, 3},
        {"{" + sk + R"(,"type":"response","id":1,"id":2})", K::answer, 2},
        {"{" + sk + R"(,"type":"response","id":2,"id":"x"})", K::answer, 0},
        {"{" + sk + R"(,"type":"log","type":"response","id":4})", K::answer, 4},
        {"{" + sk + R"(,"type":"response","skey":"other","id":4})", K::stray, 0},
        {R"({"skey":"other",)" + sk.substr(0) + R"(,"type":"response","id":4})", K::answer, 4},
        {"{" + sk + R"(,"type":"response","id":18446744073709551615})", K::answer, 18446744073709551615u},
        {"{" + sk + R"(,"type":"response","id":18446744073709551616})", K::answer, 0},
        {"{" + sk + R"(,"type":"response","id":1e2})", K::answer, 0},
        {"{" + sk + R"(,"type":"response","id":05})", K::stray, 0},
        {"{" + sk + R"(,"type":"response","id":5,})", K::stray, 0},
        {"{" + sk + R"(,"type":"response","id":5} x)", K::stray, 0},
        {"{" + sk + R"(,"type":"response","id":5)", K::stray, 0},
        {"{" + sk + R"(,"type":"respo\u006ese","id":6,"ctype":"t\"x"})", K::answer, 6},
        {"{" + sk + R"(,"type":"response","id":7,"ctype":"caf\u00e9","status":true})", K::answer, 7},
        {"{" + sk + R"(,"type":"response","id":8,"extra":{"a":[1]},"ok":null,"body":"AAEC/w=="})", K::answer, 8},
        {"{" + sk + R"(,"type":"response","id":9,"body":"aGk"})", K::answer, 9},
        {"{" + sk + R"(,"type":"kv","id":9})", K::kv, 0},
        {"{" + sk + R"(,"type":"response","id":9,"ctype":")" + std::string("\xc3\xa9") + R"("})", K::answer, 9},
    };
    for (const auto& c : cases) {
        const Incoming fast = read_line(c.line, k);
        // Takes the full parse directly and serves as the reference. The replies are compared as
        // well, which covers the ctype, status and body variants that the table gives no expected
        // value for.
        const Incoming full = read_line_parsed(c.line, k);
        EXPECT_EQ(fast.kind, c.kind) << c.line;
        EXPECT_EQ(fast.kind, full.kind) << c.line;
        EXPECT_EQ(fast.waiter, c.waiter) << c.line;
        EXPECT_EQ(fast.waiter, full.waiter) << c.line;
        EXPECT_EQ(fast.reply, full.reply) << c.line;
    }
    // Agreement alone would also hold if both readers were wrong in the same way, so one reply is
    // checked against written-out values.
    const Incoming first = read_line(cases[0].line, k);
    EXPECT_EQ(first.reply, (Reply{201, "a/b", "hi"}));
}

TEST(ArbiterIncoming, RepliesTakeTheirDefaults) {
    struct Case {
        std::string fields;
        std::uint16_t status;
        std::string ctype;
        // Raw bytes that may include NUL. The last case passes the length 4, since a string built
        // from the bare literal would stop at its first byte and be empty.
        std::string body;
    };
    const std::string plain = "text/plain; charset=utf-8";
    // A whole number is cut to 16 bits, so 70000 gives 70000 - 65536 = 4464. A negative,
    // fractional or quoted status falls back to 200. A body that is not complete base64, such as
    // "aGk" without its padding, becomes empty instead of being decoded in part.
    const std::vector<Case> cases = {
        {R"({})", 200, plain, ""},
        {R"({"status":404,"ctype":"application/json","body":"aGk="})", 404, "application/json", "hi"},
        {R"({"status":70000})", 4464, plain, ""},
        {R"({"status":-1,"ctype":5,"body":"aGk"})", 200, plain, ""},
        {R"({"status":"201","body":"a!=="})", 200, plain, ""},
        {R"({"status":201.5,"body":7})", 200, plain, ""},
        {R"({"body":"AAEC/w=="})", 200, plain, std::string("\x00\x01\x02\xff", 4)},
    };
    for (const auto& c : cases) {
        const Reply reply = reply_of(json::parse(c.fields));
        EXPECT_EQ(reply.status, c.status) << c.fields;
        EXPECT_EQ(reply.ctype, c.ctype) << c.fields;
        EXPECT_EQ(reply.body, c.body) << c.fields;
    }
}

TEST(ArbiterIncoming, InstanceKeysSplitAtTheFirstSlash) {
    EXPECT_EQ(split_instance("addr/sess/x"), (std::pair<std::string, std::string>{"addr", "sess/x"}));
    // Empty halves are accepted; only a key with no slash at all has no split.
    EXPECT_EQ(split_instance("/"), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(split_instance("nothing"), std::nullopt);
    EXPECT_EQ(Host::not_served(json::parse(R"({"frame":"nothing"})")).message, "nothing is not an instance");
    // A frame that is not a string is read as empty text, which is why the message begins with a
    // space.
    EXPECT_EQ(Host::not_served(json::parse(R"({"frame":7})")).message, " is not an instance");
    // A key that does split is answered with its first half only, here "sp" without the "1".
    EXPECT_EQ(Host::not_served(json::parse(R"({"frame":"sp/1"})")).message, "sp is not being served here");
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_lines_test
