#pragma once
// `tarnwick mcp`: the command line (serve, `install <client>`,
// `remove <client>`) and the message loop, one JSON-RPC message a line on
// standard input, each answer one compact line written and flushed before
// the next line is read.
//
// Blocking, on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::mcp {

class Agent;

// The longest input line read; a longer one is answered with the parse-error
// line and skipped.
inline constexpr std::size_t k_line_max = std::size_t(64) << 20;
// The one answer whose keys are not sorted: to a line that is not JSON.
inline constexpr std::string_view k_parse_error_line =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

// The answer to one input line (without its line feed), or none: blank
// lines, notifications and values that are not objects get none.
std::optional<std::string> answer_line(Agent& agent, std::string_view line);

// Reads lines from `in` until its end (success), a read failure or a line
// that is not UTF-8 (that error); each answer goes to `out` in one write.
Result<void> serve(Agent& agent, int in, int out, std::size_t line_max = k_line_max);

// The agent's name from TARNWICK1_AGENT, else "mcp"; the rule's refusal.
Result<std::string> agent_name(const std::optional<std::string>& variable);

// The words after `mcp`.
Result<void> run(const std::filesystem::path& data_root, const std::string& profile,
                 const std::vector<std::string>& words);

}  // namespace tarnwick::mcp
