#pragma once
// The local web server's request and answer as plain values, with no
// socket and no HTTP library in sight, so that the router, its layers and
// the owner handlers are tested and fuzzed without a listener. The Beast
// edge (`server.hpp`) turns the wire into these and back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/principal.hpp"
#include "util/json.hpp"

namespace tarnwick::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header named (case-insensitively), or none.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);
// Replaces every value of the header with this one.
void set_header(Headers& headers, std::string_view name, std::string value);

// Which listener a request came through; the LAN listener records no peer.
enum class Listener { loopback, lan };

// A body over its route's staging size, written to a file as it arrived
// instead of held whole: the file, its length and its BLAKE3 (64 lower-case
// hexadecimal characters). The file goes with the last holder, unless a
// placement took it away first.
struct StagedBody {
    std::filesystem::path file;
    std::uint64_t bytes = 0;
    std::string blake3;
    StagedBody() = default;
    StagedBody(const StagedBody&) = delete;
    StagedBody& operator=(const StagedBody&) = delete;
    ~StagedBody();
};

struct Request {
    std::string method;  // "GET", ... as sent
    std::string target;  // path and query, raw
    Headers headers;
    std::string body;
    // Set instead of `body` for a body the route stages as it arrives.
    std::shared_ptr<StagedBody> staged;
    // The peer's IP as text when the listener records it.
    std::optional<std::string> peer;
    Listener listener = Listener::loopback;
    // Attached by the door to the owner requests it relays.
    std::optional<daemon::Principal> principal;
    // Set by the door on a frame's owner request that came over a door
    // line: whether that line came from this machine.
    std::optional<bool> door_line;

    std::string_view path() const;   // without the query; "/" when empty
    std::string_view query() const;  // after the first '?', or empty
};

// A body whose pieces come later, one by one: the server sends each as it
// arrives and ends the body at the end. Dropping it tells its source that
// nobody reads any more. Any thread.
class StreamedBody {
public:
    virtual ~StreamedBody() = default;
    struct Waiting {};
    struct Ended {};
    // A piece, word that none is ready yet, or the end.
    virtual std::variant<std::string, Waiting, Ended> try_next() = 0;
    // Called, from any thread, whenever a piece or the end may be ready.
    virtual void on_ready(std::function<void()> wake) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is sent from here as it comes, and `body` is unused.
    std::shared_ptr<StreamedBody> streamed = nullptr;
    // The body's length when it is announced ahead (a file): a streamed
    // body of this length is sent as it is, not chunked, and the connection
    // may go on; a HEAD answer announces it without a body.
    std::optional<std::uint64_t> length{};
    // When it points somewhere, the body is these bytes, which outlive
    // every answer (the program's embedded files), sent without a copy;
    // `body` is unused.
    std::string_view kept{};

    // The body's bytes, wherever they are kept (not a streamed one).
    std::string_view bytes() const { return kept.data() != nullptr ? kept : std::string_view(body); }
};

inline constexpr std::string_view k_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view k_json = "application/json";

Response text(int status, std::string_view body);
Response json_answer(int status, const json& value);
Response empty(int status);

// True for an IPv4 address in 127/8 or exactly ::1; a mapped IPv4 address
// or anything unreadable is not.
bool is_loopback_ip(std::string_view ip);

// A continuation that takes the answer once, from any thread.
using Respond = std::function<void(Response)>;

}  // namespace tarnwick::web
