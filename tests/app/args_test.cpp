// The command line: every word as the walk reads it, the environment's
// switches, and how refused lines end.

#include <gtest/gtest.h>

#include <map>

#include "app/args.hpp"

namespace tarnwick::app::args_test {
namespace {

using Env = std::map<std::string, std::string>;

// Both variables are put in as empty when a case leaves them out, so the lookup answers "" for
// them and not nullopt. try_emplace keeps a value the case did give.
std::variant<Args, Ended> parse(std::vector<std::string> words, Env env = {}) {
    env.try_emplace("TARNWICK1_RELAYS", "");
    env.try_emplace("TARNWICK1_REFLECTOR", "");
    // The lookup holds its own copy of the map, so it does not depend on this call's parameter.
    return parse_args(std::move(words),
                      [env](const char* name) -> std::optional<std::string> {
                          auto it = env.find(name);
                          return it == env.end() ? std::nullopt : std::optional(it->second);
                      },
                      "/home/me");
}

// EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After a
// refused line the caller gets a default Args, and its own checks fail instead of std::get
// throwing.
Args args(std::vector<std::string> words, Env env = {}) {
    auto parsed = parse(std::move(words), std::move(env));
    EXPECT_TRUE(std::holds_alternative<Args>(parsed));
    return std::holds_alternative<Args>(parsed) ? std::get<Args>(parsed) : Args{};
}

// The walk ends at the first word that settles the outcome, so "--version" before "--bogus" gives
// status 0 and the reverse gives 2. Status 0 writes only to `out`, status 2 only to `err`.
TEST(Args, EndsTheProcess) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-V"}, 0, "1.1.8\n", ""},
        {{"--relay", "x", "--version"}, 0, "1.1.8\n", ""},
        {{"--version", "--bogus"}, 0, "1.1.8\n", ""},  // exits mid-walk
        {{"--bogus", "--version"}, 2, "", std::string(k_usage)},
        {{"serve"}, 2, "", std::string(k_serve_usage)},
        {{"bogus", "mcp"}, 2, "", std::string(k_usage)},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<Ended>(parsed)) << c.words.front();
        const auto& ended = std::get<Ended>(parsed);
        EXPECT_EQ(ended.status, c.status) << c.words.front();
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.err, c.err);
    }
}

TEST(Args, WordsAndOptions) {
    // "serve" is honoured as the second word too, while command() still gives the first word,
    // "--lan". The relative folder is joined to "/home/me" and its "." dropped; a repeated
    // "--relay" appends in order.
    const Args a = args({"--lan", "serve", "docs/./shared", "--hours", "9-5", "--qr", "--steward", "--relay", "https://r1",
                         "--relay", "https://r2", "--reflector", "h:1", "--no-encrypt"});
    EXPECT_EQ(a.command(), "--lan");
    EXPECT_EQ(a.serve, std::filesystem::path("/home/me/docs/shared"));
    EXPECT_EQ(a.hours, "9-5");
    EXPECT_TRUE(a.lan && a.qr && a.steward);
    // Unset differs from false here: optional(false) means that the line said no.
    EXPECT_EQ(a.encrypt, std::optional(false));
    EXPECT_EQ(a.relays, (std::vector<std::string>{"https://r1", "https://r2"}));
    EXPECT_EQ(a.reflectors, (std::vector<std::string>{"h:1"}));

    EXPECT_FALSE(args({"--lan", "serve"}).serve);  // serves without a folder
    // An absolute folder stands as given and is not joined to the home folder.
    EXPECT_EQ(args({"serve", "/"}).serve, std::filesystem::path("/"));
    EXPECT_EQ(args({"--lan", "code"}).command(), "--lan");  // a command only as the first word
    EXPECT_TRUE(args({"code", "--url"}).has("--url"));
    // After "mcp" the words belong to the agent server.
    EXPECT_EQ(args({"mcp", "--anything", "goes"}).command(), "mcp");
}

TEST(Args, Environment) {
    EXPECT_EQ(args({}, {{"TARNWICK1_PAIR", "link"}}).pair, "link");
    EXPECT_FALSE(args({}, {{"TARNWICK1_PAIR", ""}}).pair);
    EXPECT_FALSE(args({"--pair"}, {{"TARNWICK1_PAIR", "link"}}).pair);  // a last-word --pair clears it
    EXPECT_EQ(args({"--pair", "mine"}, {{"TARNWICK1_PAIR", "link"}}).pair, "mine");
    // Only "1" and "0" are shown to decide; "yes" leaves the choice unset, not true.
    EXPECT_FALSE(args({}, {{"TARNWICK1_ENCRYPT", "yes"}}).encrypt);
    EXPECT_EQ(args({}, {{"TARNWICK1_ENCRYPT", "1"}}).encrypt, std::optional(true));
    EXPECT_EQ(args({}, {{"TARNWICK1_ENCRYPT", "0"}}).encrypt, std::optional(false));
    EXPECT_EQ(args({"--no-encrypt"}, {{"TARNWICK1_ENCRYPT", "1"}}).encrypt, std::optional(false));
    EXPECT_TRUE(args({}, {{"TARNWICK1_STEWARD", "1"}}).steward);
    EXPECT_FALSE(args({}, {{"TARNWICK1_STEWARD", "yes"}}).steward);
    EXPECT_EQ(args({}, {{"TARNWICK1_RELAYS", " https://a , ,https://b"}}).relays,
              (std::vector<std::string>{"https://a", "https://b"}));
    // A relay on the command line replaces the environment's list and does not add to it.
    EXPECT_EQ(args({"--relay", "https://c"}, {{"TARNWICK1_RELAYS", "https://a"}}).relays,
              (std::vector<std::string>{"https://c"}));
}

TEST(Args, Since) {
    EXPECT_EQ(since_number(std::nullopt), 0u);
    EXPECT_EQ(since_number("+42"), 42u);
    EXPECT_EQ(since_number("42"), 42u);
    EXPECT_EQ(since_number("soon"), 0u);
    // A number too large for the type counts as 0, like a word, and is not cut to the maximum.
    EXPECT_EQ(since_number("99999999999999999999999"), 0u);
    EXPECT_EQ(args({"usage"}).since, std::nullopt);
    // Args keeps the word as text; since_number turns it into a number separately.
    EXPECT_EQ(args({"usage", "7"}).since, "7");
}

TEST(Args, ErrorReport) {
    EXPECT_EQ(error_report("no instance.json"), "Error: no instance.json\n");
    // A single cause stands without a number; from two on they are numbered from 0.
    EXPECT_EQ(error_report("outer", {"inner"}), "Error: outer\n\nCaused by:\n    inner\n");
    EXPECT_EQ(error_report("outer", {"a", "b"}), "Error: outer\n\nCaused by:\n    0: a\n    1: b\n");
}

}  // namespace
}  // namespace tarnwick::app::args_test
