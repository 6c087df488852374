// The message loop: framing, ids, notifications, bad lines and the ends of
// the input and output, with no daemon behind the agent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "mcp/agent.hpp"
#include "mcp/server.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::mcp::protocol_test {
namespace {

using testing::TempFolderTest;

class Protocol : public TempFolderTest {
protected:
    // The folder holds neither instance.json nor a control socket, so the answers below come from
    // the agent alone.
    Agent agent = Agent::connect("default", temp(), "mcp");

    // Runs the loop over the input bytes; the output, and the loop's outcome.
    std::pair<std::string, Result<void>> loop(const std::string& input, std::size_t line_max = k_line_max) {
        // Plain files instead of pipes: the whole input is there from the start, its end is a true
        // end of file, and output that nobody reads yet cannot block the loop.
        const auto in_path = temp() / "in";
        const auto out_path = temp() / "out";
        spill(in_path, input);
        const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        // Truncated on opening, so a second run in the same test does not see the output of the
        // first.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto done = serve(agent, in, out, line_max);
        ::close(in);
        ::close(out);
        // The caller gets both: output written before a failure still counts, as the UTF-8 test
        // needs.
        return {slurp(out_path), std::move(done)};
    }
};

TEST_F(Protocol, EachLineGetsOneAnswerOrNone) {
    const std::string parse_error = std::string(k_parse_error_line);
    struct Case {
        std::string line;
        std::optional<std::string> answer;
    };
    // An id of any JSON type except null is given back as it came, with object keys in
    // alphabetical order; null counts as no id and makes the message a notification. The 300
    // nested brackets are well-formed JSON, yet so deep a value is answered as a parse error. An
    // unknown method gives -32601; a prompt or resource that does not exist gives -32602 and
    // repeats the name, which is empty when it was missing or not text.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a b","method":"ping"})", R"({"id":"a b","jsonrpc":"2.0","result":{}})"},
        {R"({"id":-7,"method":"ping"})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"z":1,"a":[true]},"method":"ping"})", R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":[1,2],"method":"ping"})", R"({"id":[1,2],"jsonrpc":"2.0","result":{}})"},
        {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"","method":"ping"})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
        // Notifications: nothing is answered and nothing runs.
        {R"({"id":null,"method":"ping"})", std::nullopt},
        {R"({"method":"ping"})", std::nullopt},
        {R"({"method":"no/such"})", std::nullopt},
        {R"({"method":"notifications/initialized"})", std::nullopt},
        // Values that are no object, batches among them.
        {R"([{"id":1,"method":"ping"}])", std::nullopt},
        {"[]", std::nullopt},
        {"5", std::nullopt},
        {R"("ping")", std::nullopt},
        {"null", std::nullopt},
        // Blank lines.
        {"", std::nullopt},
        {"   \t \r", std::nullopt},
        // Not JSON.
        {"{", parse_error},
        {R"({"id":1,"method":"ping"} x)", parse_error},
        {"ping", parse_error},
        {std::string(300, '[') + std::string(300, ']'), parse_error},
        // Methods by exact name; a method that is not text is the empty one.
        {R"({"id":2,"method":"PING"})", R"({"error":{"code":-32601,"message":"method not found: PING"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":2})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":2,"method":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"prompts/get","params":{"name":"Setup"}})",
         R"({"error":{"code":-32602,"message":"no prompt Setup"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"prompts/get","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"no prompt "},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"resources/read","params":{"uri":"Tarnwick://api"}})",
         R"({"error":{"code":-32602,"message":"no resource Tarnwick://api"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"resources/read"})",
         R"({"error":{"code":-32602,"message":"no resource "},"id":4,"jsonrpc":"2.0"})"},
    };
    // Calls the answering function directly, without the loop: its answers carry no line feed, and
    // an unset result means that nothing is to be written.
    for (const Case& c : cases) EXPECT_EQ(answer_line(agent, c.line), c.answer) << c.line;
}

TEST_F(Protocol, TheLoopAnswersInOrderAndEndsWithItsInput) {
    // This line has 24 characters, well within the limit of 100 passed below; the padded one has
    // over 200.
    const std::string ping = R"({"id":1,"method":"ping"})";
    // The last line may lack its line feed; an over-long line is answered
    // with the parse-error line and the next one is read as usual.
    const auto [out, done] = loop(ping + "\n\n" + R"({"id":"long","method":"ping","pad":")" + std::string(200, 'x') +
                                      "\"}\n" + R"({"id":2,"method":"ping"})",
                                  100);
    ASSERT_TRUE(done) << done.error().message;
    // Three lines for four lines of input: the blank one gets nothing, and the over-long one gets
    // the parse-error line in its place, without its id, as it is not parsed.
    EXPECT_EQ(out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" + std::string(k_parse_error_line) + "\n" +
                       R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");

    // Input that ends at once is a success, not an error.
    const auto [nothing, empty] = loop("");
    EXPECT_TRUE(empty);
    EXPECT_EQ(nothing, "");
}

TEST_F(Protocol, InputThatIsNotUtf8EndsTheLoopAfterWhatCameBefore) {
    // The bytes FF and FE occur nowhere in UTF-8. Unlike broken JSON, which costs one error line,
    // they end the loop with a failure.
    const auto [out, done] = loop(std::string(R"({"id":1,"method":"ping"})") + "\n" +
                                  R"({"id":2,"method":"ping","x":")" + "\xff\xfe" + "\"}\n" +
                                  R"({"id":3,"method":"ping"})" "\n");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "the input is not UTF-8");
    // The first answer had been written before the bad line was reached; the third message, though
    // valid, gets none.
    EXPECT_EQ(out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(Protocol, AReadOrWriteFailureEndsTheLoop) {
    // A folder can be opened for reading, but `read` on it fails, which gives a read error without
    // any special device.
    const int folder = ::open(temp().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto unread = serve(agent, folder, out);
    ::close(folder);
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().message.starts_with("reading the input: ")) << unread.error().message;

    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; when
    // it is ignored, `write` returns an error that the loop can report. The setting holds for the
    // whole test program from here on.
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    // The reading end is closed right after this, so the first write to the other end has to fail.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    // The message needs an id: a notification would cause no write, and the loop would end well.
    spill(temp() / "in", R"({"id":1,"method":"ping"})" "\n");
    const int in = ::open((temp() / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const auto unwritten = serve(agent, in, pipe_fds[1]);
    ::close(in);
    ::close(pipe_fds[1]);
    ::close(out);
    ASSERT_FALSE(unwritten);
    EXPECT_TRUE(unwritten.error().message.starts_with("writing an answer: ")) << unwritten.error().message;
}

TEST_F(Protocol, TheAgentsNameFollowsTheRule) {
    // The dash between 1 and 32 is an en dash, not a hyphen, and the comparison is exact.
    const std::string rule = "an agent name is 1–32 of a-z, 0-9, - and _";
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> name;
    };
    // An unset variable gives the default "mcp", while one that is set but empty is refused. The
    // limit is tried on both sides, 32 letters and 33; capitals, blanks and slashes are refused,
    // not converted.
    for (const Case& c : std::vector<Case>{{std::nullopt, "mcp"},
                                           {"claude-code", "claude-code"},
                                           {"a_1-b", "a_1-b"},
                                           {std::string(32, 'a'), std::string(32, 'a')},
                                           {std::string(33, 'a'), std::nullopt},
                                           {"Claude", std::nullopt},
                                           {"", std::nullopt},
                                           {"a b", std::nullopt},
                                           {"a/b", std::nullopt}}) {
        const auto got = agent_name(c.variable);
        // An expected name means acceptance; without one the call must fail, with the same
        // sentence whichever part of the rule was broken.
        if (c.name) {
            ASSERT_TRUE(got) << *c.variable;
            EXPECT_EQ(*got, *c.name);
        } else {
            ASSERT_FALSE(got) << *c.variable;
            EXPECT_EQ(got.error().message, rule);
        }
    }
}

}  // namespace
}  // namespace tarnwick::mcp::protocol_test
