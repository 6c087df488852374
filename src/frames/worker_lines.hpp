#pragma once
// The pure first step of a worker's "kv" and "file" lines: what the line
// asks, which store a key reaches, the data grant of a frame, and the path
// rule of its file calls. Nothing here opens a store or touches the disk;
// the services that do (door/worker_services.hpp) start from these.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/shelf.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::library {
struct Manifest;
}

namespace tarnwick::arbiter {

// A file crosses the channel whole inside one line, so a frame writes, and
// reads of the space, at most this much at once. Reads of a session's own
// files are held to it too: those files come from the person's other
// devices, and an uncapped read would build a line of any size.
inline constexpr std::size_t k_worker_file_max = 8 * 1024 * 1024;
// How far a proof's instant may lie from this computer's clock, both ways.
inline constexpr std::uint64_t k_proof_window_ms = 300'000;

// A "kv" line as the service reads it.
struct KvAsk {
    std::string op;
    std::string key;                   // absent or not text: empty
    std::optional<std::string> value;  // only when text
    const json* proof = nullptr;       // the line's `proof`, when there is one
};
KvAsk read_kv(const json& line);

// Where a key goes for a session: the store, the key within it, the prefix
// every op handed back carries, and the space table's path when the store
// is one of the space's tables.
struct KvRoute {
    door::Shelf shelf;
    std::string rest;
    std::string presented;
    std::optional<std::string> table;
    bool writes = false;  // "put", "del" or "add"
};
KvRoute route_kv(std::string_view session, const KvAsk& ask);

// Whether a frame with this manifest (none: the default manifest) may go
// on reading or writing the space's files or tables; `shared` says the path
// lies in the frames' shared folder, which needs no grant.
Result<void> grants(const library::Manifest* manifest, bool writes, bool shared);

inline constexpr std::string_view k_reserved_write =
    "a frame's code does not write a space's people, settings, links or what is published";
inline constexpr std::string_view k_needs_proof =
    "a signed table's row is written with its author's proof: upsert(row, proof)";

// The key a forwarded request may carry: the row-key rule (no control
// character, at most 256 bytes) on the rest key, since the wire escapes
// only "%" and blanks; a prefix ("list", "query") may be empty.
Result<void> forwardable(const KvAsk& ask, const KvRoute& route);

// The amount of an "add": white space trimmed, an unsigned 64-bit decimal
// number with an optional "+".
Result<std::uint64_t> add_amount(std::string_view text);

// A "file" line as the service reads it.
struct FileAsk {
    std::string op;
    std::string path;  // trimmed of its slashes
    bool own = false;  // only JSON true
    bool writes = false;
};
FileAsk read_file(const json& line);

// The accepted path of a file call (empty: the root), or the refusal
// "<quoted path> is not a path in this space".
Result<std::filesystem::path> file_path(std::string_view trimmed);

// The bytes of a "write" line's `body` (absent: none), or the decoder's
// error text; then the size cap.
Result<std::string> file_body(const json& line);

}  // namespace tarnwick::arbiter
