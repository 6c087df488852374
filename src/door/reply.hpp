#pragma once
// The door's replies: the three forms a verb answers, their header lines,
// watch lines, content types by extension and the optional gzip of a reply.
// Pure functions of their arguments except `said_nothing` (one process-wide
// tally under its own mutex, never held across a wait) and `ndjson` (adds to
// the process-wide byte meter).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/broadcast.hpp"
#include "store/op.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {

// A visitor's watch registration, held for as long as a watch runs; the
// visitors registry defines it.
struct Watching;

struct Reply {
    struct Bytes {
        std::uint16_t status = 200;
        std::string content_type;
        std::string body;  // raw bytes
    };
    struct Watch {
        std::vector<store::Op> backlog;
        std::string match_prefix;
        std::string shown_prefix;  // empty for none
        std::optional<std::string> push_frame;
        std::shared_ptr<Watching> watching;
        Broadcast<store::Op>::Receiver feed;
    };
    struct File {
        std::filesystem::path path;
        std::string content_type;
        std::optional<std::string> download_name;
        std::uint64_t length = 0;
    };

    std::variant<Bytes, Watch, File> form;

    static Reply bytes(std::uint16_t status, std::string content_type, std::string body);
    static Reply text(std::uint16_t status, std::string body) { return bytes(status, "text/plain", std::move(body)); }
    // Compact JSON, `application/json`.
    static Reply json(std::uint16_t status, const tarnwick::json& value);
    static Reply json(std::uint16_t status, const ordered_json& value);

    // "<status> <length> <content type>\n"; a watch is "200 -1 application/x-ndjson\n".
    std::string header() const;
    // A file reply read whole, for carriers that cannot stream from disk;
    // other replies pass unchanged. Reads the file: blocking pool only.
    Reply into_once() &&;
};

// Above this a file reply is not read whole for a carrier that needs it so.
inline constexpr std::uint64_t k_max_once_file = 64ull * 1024 * 1024;

// The content type of a file by its extension.
std::string_view content_type(const std::filesystem::path& path);

// The reply gzip-compressed when the line asks with `z:gzip` and it is worth it.
Reply gzipped_if_asked(std::string_view line_text, Reply reply);

// One watch line: the op's compact JSON and a newline. Counts its bytes as sent.
std::string ndjson(const store::Op& op);

// A refusal's text as another device may read it: every place on this
// disk under the space folder is named by its space path ("the space" for
// the folder itself), and the data root is named "this device's data", so
// no answer names this computer's own paths.
std::string without_local_paths(std::string text, const std::filesystem::path& space_folder,
                                const std::filesystem::path& data_root);

// What a live space's lookups give once the daemon has gone.
Error gone();

// One request as its stream delivers it. Past the size limit only the first
// 4096 bytes are kept and the rest is read and dropped, so a stream costs at
// most the limit in memory.
class RequestReader {
public:
    void feed(std::string_view data);
    bool too_large() const { return too_large_; }
    // The bytes kept so far.
    std::size_t held() const { return held_; }
    // At the end of the stream: the request's bytes, or the 413 reply.
    std::variant<std::string, Reply> finish() &&;
    // The reply when the requester stopped sending before the end.
    static Reply timed_out() { return Reply::text(408, "the request never finished"); }

private:
    // The bytes are kept in chunks and joined once at the end: a body that
    // grew in one text was copied again and again as it grew, on the
    // network's thread, into memory new each time. A request that passes a
    // MiB (a file part) moves instead into one kept buffer of a part's size
    // (util/part_buffers.hpp) and grows there: no join, and no second copy
    // of the part held while it is joined.
    static constexpr std::size_t k_chunk = 64 * 1024;
    static constexpr std::size_t k_kept_when_too_large = 4096;
    static constexpr std::size_t k_part_room = 4 * 1024 * 1024 + 64 * 1024;
    std::string joined() &&;
    std::vector<std::string> chunks_;
    std::string whole_;  // once a request passes a MiB
    std::size_t held_ = 0;
    bool too_large_ = false;
};

// Connections closed for asking nothing, reported at most once per
// `k_silent_report_every`. The tally is a plain value so that it can be
// driven by an injected clock; `said_nothing` uses the process's one.
inline constexpr std::chrono::seconds k_silent_report_every{600};
// How long a connection may stay without a request before it is closed.
inline constexpr std::chrono::seconds k_ask_within{20};
class Silent {
public:
    // Counts one closed connection; gives the report line (newline
    // included) when one is due.
    std::optional<std::string> count(bool relayed, bool this_machine, std::string_view peer_ip,
                                     std::chrono::steady_clock::time_point now);

private:
    std::optional<std::chrono::steady_clock::time_point> last_report_;
    std::uint32_t relayed_ = 0;
    std::uint32_t local_ = 0;
    std::uint32_t elsewhere_ = 0;
};

// Counts and, when due, reports on standard error. Any thread.
void said_nothing(bool relayed, bool this_machine, std::string_view peer_ip);

}  // namespace tarnwick::door
