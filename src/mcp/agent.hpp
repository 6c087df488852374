#pragma once
// The agent server's one `Agent`: the agent's client of the running daemon's
// owner API (a bearer session bought with a control-socket code, the port
// read from instance.json for every request), the lookups the tools share,
// the JSON-RPC methods and the tools. Every failure a tool meets is a
// sentence for the agent, never an exception or a protocol error.
//
// Blocking, one request at a time on the server's one thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/https_agent.hpp"
#include "util/json.hpp"

namespace tarnwick::mcp {

// A tool's outcome: a value, or the sentence the agent is shown.
using Outcome = std::expected<json, std::string>;

struct RpcError {
    int code = 0;
    std::string message;
};
using Handled = std::expected<json, RpcError>;

inline constexpr std::chrono::seconds k_request_time_out{120};
inline constexpr std::string_view k_no_time =
    "Tarnwick did not answer in time; status says where things stand";

// The member, or null when the value is no object or lacks it.
const json& member(const json& value, std::string_view key);
// The text, or empty when the value is no text.
std::string text_of(const json& value);
// A client failure as the agent reads it: the time-out sentence, else the
// client's own description.
std::string unanswered(const hail::HttpFailure& failure);
// The session ids that a frame argument names in a space: the one whose id
// it is, else every session of that frame, in list order.
std::vector<std::string> sessions_named(const json& space, std::string_view name);
// A text argument: a JSON string, trimmed of Unicode white space, not empty.
std::optional<std::string> text_arg(const json& arguments, std::string_view key);
// The value indented by two spaces per level; empty when it cannot be printed.
std::string pretty(const json& value);
// The text as one path segment: everything but A-Z a-z 0-9 - . _ ~ as %XX.
std::string segment(std::string_view text);

// A table name as one path segment: "%", then "/", then " " encoded.
std::string table_segment(std::string_view table);
// A file path for the files route: leading "/" removed, and only space, "#",
// "%" and "?" encoded, so its folders stay folders.
std::string file_segment(std::string_view path);
// Whether a file path stays inside the space: no empty, "." or ".." part
// once the leading "/" are gone. The HTTP client squashes dot segments, so
// such a path could land in another space or the home.
bool stays_inside(std::string_view path);
// A new row id: "{unix seconds}-{index}".
std::string row_id(std::size_t index);
// The minutes of a look: 15 unless a number, rounded half away from zero,
// kept within 1 to 60.
std::uint64_t look_minutes(const json& minutes);
inline constexpr std::uint64_t k_look_default_minutes = 15;
inline constexpr std::uint64_t k_look_shortest = 1;
inline constexpr std::uint64_t k_look_longest = 60;
// check_page's own look lasts a minute; it ends it itself.
inline constexpr std::uint64_t k_check_minutes = 1;

// A copy of a frame running in the trial space, for a browser of this machine.
struct Look {
    std::string space;    // the trial space's address
    std::string session;  // the copy's session id
    std::string link;     // a loopback URL that opens it
    std::uint64_t minutes = 0;
};

class Agent {
public:
    static Agent connect(std::string profile, std::filesystem::path folder, std::string name,
                         std::optional<std::string> token = std::nullopt,
                         std::chrono::milliseconds time_out = k_request_time_out);

    // One JSON-RPC method; a tool's failure is a result with `isError`.
    Handled handle(std::string_view method, const json& params);
    // One tool by its exact name.
    Outcome call(std::string_view name, const json& arguments);

    // One owner-API request, `path` below /owner/api/ and already encoded;
    // "GET", "PUT" and "DELETE" go as such, any other method as POST.
    Outcome api(std::string_view method, std::string_view path, const std::optional<json>& body = std::nullopt);

    Outcome space_arg(const json& arguments);
    Outcome addr(const json& arguments);
    Outcome space(std::string_view argument);
    Outcome work_space(const json& arguments);
    Outcome page_space(const json& arguments);
    Outcome brief(const json& space, bool with_logs);
    Outcome status(const json& space);
    Outcome links(const json& space);
    Outcome logs(std::string_view address, std::string_view session);
    Outcome ask_access(std::string_view address, std::string_view tier);
    // The first space holding a session of the frame, or none.
    std::expected<std::optional<json>, std::string> seated(std::string_view frame);
    // The loopback link to the frame's page in the space.
    std::expected<std::string, std::string> frame_link(const json& space, std::string_view frame);
    std::expected<Look, std::string> look(std::string_view frame, std::uint64_t minutes);

    const std::string& name() const { return name_; }
    const std::optional<std::string>& token() const { return token_; }

private:
    Agent(std::string profile, std::filesystem::path folder, std::string name, std::optional<std::string> token,
          std::chrono::milliseconds time_out);
    std::expected<void, std::string> buy();
    std::string not_running() const;
    std::expected<std::uint16_t, std::string> port() const;

    Outcome list_spaces();
    Outcome make_space(const json& arguments);
    Outcome online(const json& arguments);
    Outcome ask(const json& arguments);
    Outcome add_entry(const json& arguments, bool copy);
    Outcome write_file(const json& arguments);
    Outcome read_table(const json& arguments);
    Outcome write_rows(const json& arguments);
    Outcome add_frame(const json& arguments);
    Outcome adopt_frame(const json& arguments);
    Outcome make_frame(const json& arguments);
    Outcome make_in_library(const json& arguments, const std::optional<std::string>& space_given);
    Outcome reload(const json& arguments);
    Outcome show_page(const json& arguments);
    Outcome look_frame(const json& arguments);
    Outcome check_page(const json& arguments);

    std::string profile_;
    std::filesystem::path folder_;
    std::string name_;
    std::optional<std::string> token_;
    std::chrono::milliseconds time_out_;
    hail::HttpsAgent client_;
};

}  // namespace tarnwick::mcp
