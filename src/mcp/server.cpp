/*
 * Runs the words after `mcp` and carries lines between a client and the Agent. `run` either edits
 * a client's entry through agents::install and returns, or connects an Agent and gives standard
 * input and output to `serve`. `serve` cuts the byte stream into lines, has `answer_line` turn
 * each into at most one answer, and writes that before it handles the next line, so answers keep
 * the order of their requests. Between reads it holds only the unfinished line and a flag that the
 * line grew too long.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "agents/clients.hpp"
#include "agents/entries.hpp"
#include "mcp/agent.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::mcp {
namespace {

// An empty line counts as blank, and so does the lone carriage return left when an empty line ends
// in CR LF.
bool blank(std::string_view line) {
    for (const char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

Error system_error(const char* doing, int code) { return Error{ErrorKind::io, std::string(doing) + ": " + std::strerror(code)}; }

// One ::write may take only part of the bytes, so the loop goes on from where it stopped: of 100
// bytes with 60 taken, the next call starts at 60. EINTR means nothing was taken, so the same
// range is tried again.
Result<void> write_all(int out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(out, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("writing an answer", errno));
        }
        at += static_cast<std::size_t>(n);
    }
    return {};
}

constexpr std::string_view k_clients_usage =
    " <claude-code|claude-desktop|cursor|vscode|windsurf|gemini-cli|chatgpt>";
constexpr std::string_view k_usage = "usage: tarnwick mcp [install <client> | remove <client>]";

}  // namespace

std::optional<std::string> answer_line(Agent& agent, std::string_view line) {
    if (blank(line)) return std::nullopt;
    const auto message = parse_json(line);
    if (!message) return std::string(k_parse_error_line);
    if (!message->is_object()) return std::nullopt;
    const auto id = message->find("id");
    // This return comes before the agent is reached, so a tools/call without an id, or with a null
    // one, runs no tool at all.
    if (id == message->end() || id->is_null()) return std::nullopt;
    const auto method = message->find("method");
    // A missing or non-string method becomes "", which the agent answers with -32601 under the
    // request's id.
    const std::string name = method != message->end() && method->is_string() ? method->get<std::string>() : "";
    const auto params = message->find("params");
    const json none;
    // Both arms are const json, so the parameters are passed by reference and not copied; absent
    // ones arrive as null.
    auto handled = agent.handle(name, params == message->end() ? none : *params);
    json answer{{"id", *id}, {"jsonrpc", "2.0"}};
    if (handled) answer["result"] = std::move(*handled);
    else answer["error"] = json{{"code", handled.error().code}, {"message", std::move(handled.error().message)}};
    return to_compact(answer);
}

Result<void> serve(Agent& agent, int in, int out, std::size_t line_max) {
    std::string line;
    bool too_long = false;
    std::string buffer(std::size_t(1) << 16, '\0');
    // Ends the current line, from a line feed or from the end of input. An oversized line skips
    // both the UTF-8 check and the parser, since its text is already gone. UTF-8 is checked on the
    // whole line, not on each read, because a read can end in the middle of a character.
    auto finish = [&]() -> Result<void> {
        std::optional<std::string> answer;
        if (too_long) {
            answer = std::string(k_parse_error_line);
        } else {
            if (!utf8_valid(line)) return fail(ErrorKind::invalid, "the input is not UTF-8");
            answer = answer_line(agent, line);
        }
        line.clear();
        // Left set, the flag would turn every later line into a parse error.
        too_long = false;
        if (answer) TRY(write_all(out, *answer + "\n"));
        return {};
    };
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("reading the input", errno));
        }
        if (n == 0) break;
        std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        // One read may hold several lines or a part of one. Reads of "ab" and then "c\nd" finish
        // the line "abc" and keep "d" for the next read.
        while (!got.empty()) {
            const std::size_t end = got.find('\n');
            const std::string_view piece = got.substr(0, end);
            if (!too_long) {
                // Checked before appending, so `line` never holds more than line_max bytes. With a
                // limit of 10 and 8 held, a piece of 2 fits, while a piece of 3 drops the line,
                // and later pieces are ignored up to the line feed.
                if (line.size() + piece.size() > line_max) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            TRY(finish());
            got.remove_prefix(end + 1);
        }
    }
    // A last line without a line feed is answered too. The flag needs its own test because an
    // oversized line has been emptied.
    if (too_long || !line.empty()) TRY(finish());
    return {};
}

// The default covers only an unset variable; one set to the empty string goes to the name rule as
// it is.
Result<std::string> agent_name(const std::optional<std::string>& variable) {
    std::string name = variable.value_or("mcp");
    if (!agents::agent_name_ok(name)) return fail(ErrorKind::invalid, std::string(agents::k_agent_name_rule));
    return name;
}

Result<void> run(const std::filesystem::path& data_root, const std::string& profile,
                 const std::vector<std::string>& words) {
    const std::filesystem::path folder = data_root / "accounts" / profile;
    if (!words.empty()) {
        const std::string& word = words[0];
        if (word != "install" && word != "remove") return fail(ErrorKind::invalid, std::string(k_usage));
        if (words.size() < 2)
            return fail(ErrorKind::invalid, "usage: tarnwick mcp " + word + std::string(k_clients_usage));
        // Without a DID in the profile's folder, the profile name itself is passed on.
        const std::string value = vault::profile_did(folder).value_or(profile);
        const auto written = agents::install(words[1], profile, value,
                                             word == "install" ? agents::Edit::install : agents::Edit::remove);
        if (!written) return std::unexpected(written.error());
        std::cout << written->string() << "\n" << std::flush;
        return {};
    }
    const char* variable = std::getenv("TARNWICK1_AGENT");
    // The name is checked before the agent connects, so a refused name ends the run first.
    std::string name = TRY(agent_name(variable ? std::optional<std::string>(variable) : std::nullopt));
    // A client that closes its end gets a write error here, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    Agent agent = Agent::connect(profile, folder, std::move(name));
    return serve(agent, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tarnwick::mcp
