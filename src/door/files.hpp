#pragma once
// The door's file verbs: `GET`, `PUT`, `PUT.PART`, `POST`, `DELETE` (and
// `PATCH`, refused) on "/files/<path>" of a served space. In a fixed order
// it decides who may touch the path (the path rule, what the space
// publishes, the limits of a frame, the linker of a linked-in folder, the
// `base` and file-log conflict checks), then reads the file from this disk,
// from the device that keeps it, or changes the space's files through the
// daemon, which logs every change as a file row.
//
// Query words are read raw (no percent-decoding): `at` and `len` (a part
// read), `at`, `n` and `h` (a staged upload), `base`, and the whole pieces
// `new=1` and `dl=1`.
//
// Synchronous, like every verb: runs on the caller's thread (the door's
// blocking pool) and may block on the disk and on other devices. The live
// space's row log is locked only while the published set and links are
// read; nothing of the live space is held across disk work or a fetch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "model/reach.hpp"

namespace tarnwick::door {

struct PartQuery {
    std::uint64_t at = 0;
    std::uint64_t len = 0;
    bool operator==(const PartQuery&) const = default;
};
struct StagedQuery {
    std::uint64_t at = 0;
    std::uint64_t n = 0;
    std::string h;
    bool operator==(const StagedQuery&) const = default;
};

// A decimal unsigned 64-bit number: one optional leading "+", then digits
// only, no overflow.
std::optional<std::uint64_t> query_number(std::string_view text);
// `at` and `len`, both numbers, else none.
std::optional<PartQuery> part_query(std::string_view target);
// `at`, `n` (numbers) and `h` (64 hexadecimal characters of either case),
// all three, else none.
std::optional<StagedQuery> staged_query(std::string_view target);
// Whether a query piece is exactly `word` (as "new=1" and "dl=1" count).
bool query_piece(std::string_view target, std::string_view word);

// One file request as the gate (or a frame's own request) hands it.
struct FileAsk {
    const LiveSpace& live;
    std::string_view verb;    // GET, PUT, PUT.PART, POST, DELETE or PATCH
    std::string_view target;  // "/files/<path>" with its query
    std::string_view body;
    bool owner = false;                  // the visitor holds the owner role
    std::optional<std::string> member;   // the visitor's identity, when they hold a role
    std::shared_ptr<FrameRun> frame;     // the frame session asking, if any
    std::string grant = "none";          // that frame's grant of the space's files: none, read, write
    // The published thing a published link confines the request to, with
    // its reach.
    std::optional<std::pair<std::string, std::optional<space::Reach>>> confined;
    bool marked = false;  // the request's session has synced with this space
};

Reply files_request(const FileAsk& ask);

// The gate's admitted "/files..." request handed to `files_request`.
struct Asked;
Reply files_verb(Asked& asked);

}  // namespace tarnwick::door
