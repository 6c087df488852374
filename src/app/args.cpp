/*
 * Turns the program's words and environment into an `Args` record, or into the text and status
 * with which the process ends at once. `parse_args` seeds the record from the environment first,
 * so that the options walked afterwards override it, and only then combines the relay and
 * reflector lists with their variables. Number words are kept as text here: `since_number` reads
 * the `usage` word later, when the command runs. `error_report` is separate from the walk and only
 * formats a failure.
 */
#include "app/args.hpp"

#include <algorithm>
#include <cstdint>

#include "daemon/data_root.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

// Against the working folder, dropping "." parts but never resolving a link
// or "..": the folder is served as the person named it.
fs::path made_absolute(const fs::path& given, const fs::path& cwd) {
    // With no working folder to join, a relative path is returned untouched, "." parts included.
    if (given.is_relative() && cwd.empty()) return given;
    const fs::path whole = given.is_absolute() ? given : cwd / given;
    fs::path out;
    for (const auto& part : whole) {
        // A trailing slash yields an empty last part, which would otherwise come back as a slash
        // at the end. With cwd `/home/u`, `./docs/` becomes `/home/u/docs` and `.` becomes
        // `/home/u`.
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

// Words that the walk accepts and leaves for the main body to look for.
bool accepted_word(std::string_view word) {
    for (std::string_view known : {"code", "lock", "version", "update", "signoff", "--url", "--check"})
        if (word == known) return true;
    return false;
}

}  // namespace

bool Args::has(std::string_view flag) const {
    return std::any_of(words.begin(), words.end(), [flag](const std::string& w) { return w == flag; });
}

std::variant<Args, Ended> parse_args(std::vector<std::string> words, const EnvLookup& env, const fs::path& cwd) {
    Args args;
    args.steward = env("TARNWICK1_STEWARD") == std::optional<std::string>("1");
    if (auto pair = env("TARNWICK1_PAIR"); pair && !pair->empty()) args.pair = std::move(pair);
    // Any value but "1" or "0" leaves `encrypt` unset, which stays distinct from false.
    if (auto encrypt = env("TARNWICK1_ENCRYPT")) {
        if (*encrypt == "1") args.encrypt = true;
        else if (*encrypt == "0") args.encrypt = false;
    }
    std::vector<std::string> relays;
    std::vector<std::string> reflectors;
    // The value of an option: the next word whatever it is, or none.
    auto next = [&words](std::size_t& i) -> std::optional<std::string> {
        // Moving `i` past the value keeps the walk from reading it as an option: `serve --lan`
        // names a folder called `--lan`.
        if (i + 1 >= words.size()) return std::nullopt;
        return words[++i];
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "serve") {
            auto folder = next(i);
            args.serve = folder ? std::optional(made_absolute(*folder, cwd)) : std::nullopt;
        } else if (word == "usage") {
            args.since = next(i);
        } else if (accepted_word(word)) {
            continue;
        } else if (word == "mcp") {
            // Options before `mcp` have already taken effect; words after it are not checked here
            // but stay in `args.words`.
            break;  // the rest belongs to the agent server
        } else if (word == "--relay") {
            if (auto url = next(i)) relays.push_back(std::move(*url));
        } else if (word == "--reflector") {
            if (auto host = next(i)) reflectors.push_back(std::move(*host));
        } else if (word == "--pair") {
            args.pair = next(i);
        } else if (word == "--hours") {
            args.hours = next(i);
        } else if (word == "--lan") {
            args.lan = true;
        } else if (word == "--qr") {
            args.qr = true;
        } else if (word == "--steward") {
            args.steward = true;
        } else if (word == "--no-encrypt") {
            args.encrypt = false;
        } else if (word == "-V" || word == "--version") {
            return Ended{0, std::string(k_version) + "\n", {}};
        } else {
            return Ended{2, {}, std::string(k_usage)};
        }
    }
    // Applies only when `serve` is the first word.
    if (!words.empty() && words.front() == "serve" && !args.serve) return Ended{2, {}, std::string(k_serve_usage)};
    args.relays = daemon::relays_for(relays, env("TARNWICK1_RELAYS"));
    args.reflectors = daemon::reflectors_for(reflectors, env("TARNWICK1_REFLECTOR"));
    // Moved last, because `next` and the `serve` check above still read `words`.
    args.words = std::move(words);
    return args;
}

std::uint64_t since_number(const std::optional<std::string>& word) {
    if (!word) return 0;
    std::string_view digits = *word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. At value
        // 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while for a digit 6 the bound
        // drops to 1844674407370955160 and the result is 0.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::string error_report(std::string_view message, const std::vector<std::string>& causes) {
    std::string text = "Error: " + std::string(message) + "\n";
    if (causes.empty()) return text;
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        text += "    ";
        // A single cause goes unnumbered; several count from 0.
        if (causes.size() > 1) text += std::to_string(i) + ": ";
        text += causes[i] + "\n";
    }
    return text;
}

}  // namespace tarnwick::app
