// One input line of the agent server through its loop's reading and the
// methods and tools, with no daemon behind it: always one compact JSON
// object line or none, and the fixed parse-error line for what is not JSON.

#include "fuzz_util.hpp"
#include "mcp/agent.hpp"
#include "mcp/server.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_mcp_line {

TARNWICK_FUZZ_TARGET(mcp_line) {
    using namespace tarnwick;
    if (size > (1u << 16)) return -1;
    const auto line = fuzz::text_of(data, size);
    if (line.find('\n') != std::string_view::npos) return -1;
    // A folder that does not exist: every tool finds no daemon there.
    static mcp::Agent agent = mcp::Agent::connect("fuzz", "/nonexistent/tarnwick-fuzz", "mcp");
    const auto answer = mcp::answer_line(agent, line);
    if (!answer) return 0;
    fuzz::require(answer->find('\n') == std::string::npos, "an answer of more than one line");
    const auto parsed = parse_json(*answer);
    fuzz::require(parsed && parsed->is_object(), "an answer that is no JSON object");
    if (!parse_json(line)) fuzz::require(*answer == mcp::k_parse_error_line, "bad JSON answered otherwise");
    else fuzz::require(*answer == to_compact(*parsed) || *answer == mcp::k_parse_error_line, "an answer not compact");
    return 0;
}

}  // namespace tarnwick::fuzz::target_mcp_line
