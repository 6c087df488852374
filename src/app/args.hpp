#pragma once
// The program's command line and the `TARNWICK1_*` switches it reads, as one
// `Args` record; and the way an error that ends the program is written.
//
// Pure: the words and the environment come in as arguments, and what the
// walk decides to print and how the process should end comes out, so that
// every rule is testable without starting the program.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::app {

inline constexpr std::string_view k_usage =
    "usage: tarnwick [serve <folder> [--hours TEXT] | code [--url] | version | usage [<since>] | update [--check] | "
    "lock] [--relay URL]... [--reflector HOST:PORT]... [--lan] [--qr] [--pair LINK] [--no-encrypt]\n";
inline constexpr std::string_view k_serve_usage = "usage: tarnwick serve <folder>\n";

struct Args {
    std::vector<std::string> words;  // the arguments after the program's name, as given
    std::vector<std::string> relays;
    std::vector<std::string> reflectors;
    std::optional<std::filesystem::path> serve;
    std::optional<std::string> hours;
    std::optional<std::string> since;
    std::optional<std::string> pair;
    bool lan = false;
    bool qr = false;
    bool steward = false;
    std::optional<bool> encrypt;  // unset unless the environment or --no-encrypt says

    // The first word, which alone names a one-shot command; empty for none.
    std::string_view command() const { return words.empty() ? std::string_view() : std::string_view(words.front()); }
    // True when any word is exactly `flag` ("--url", "--check").
    bool has(std::string_view flag) const;
};

// How the walk ends the process instead: the text for standard output or
// standard error, and the status.
struct Ended {
    int status = 0;
    std::string out;
    std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Walks `words` (without the program's name). `env` answers the
// `TARNWICK1_*` variables; `cwd` makes the served folder absolute.
std::variant<Args, Ended> parse_args(std::vector<std::string> words, const EnvLookup& env,
                                     const std::filesystem::path& cwd);

// "usage" with its word: decimal, one leading "+" allowed; else 0.
std::uint64_t since_number(const std::optional<std::string>& word);

// "Error: <message>", then for causes a blank line, "Caused by:" and each
// cause indented four spaces (numbered "0: ", "1: " when several); a line
// feed at the end.
std::string error_report(std::string_view message, const std::vector<std::string>& causes = {});

}  // namespace tarnwick::app
