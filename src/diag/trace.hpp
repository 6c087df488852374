#pragma once
// The daemon's in-memory connection trace: the latest records of how
// hails of other doors, requests at this door and record pushes went, kept
// in one bounded ring for the whole process and read whole by the owner.
//
// Any thread or task. Every entry point takes the ring's one mutex only to
// drop, append or copy; nothing here waits on anything else, writes to disk
// or reports to its caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::trace {

// Oldest records are dropped beyond this many.
inline constexpr std::size_t k_capacity = 2000;
// `reason` and `line` are cut to this many characters (not bytes).
inline constexpr std::size_t k_max_reason = 200;
inline constexpr std::size_t k_max_line = 300;

struct Record {
    std::string id;
    std::string kind;  // "hail", "access" or "refresh"
    std::uint64_t at = 0;  // wall-clock milliseconds, set when put
    std::optional<std::string> way;
    std::optional<std::string> wire;
    std::optional<std::string> host;
    std::optional<std::string> address;
    std::string outcome;
    std::uint64_t ms = 0;
    std::string reason;
    std::optional<std::string> article;  // the rule the record bears witness to
    std::optional<std::string> line;     // an access's request line
    std::optional<std::uint16_t> status;  // an access's reply status

    bool operator==(const Record&) const = default;
    // The thirteen keys in their order, null where absent.
    ordered_json to_json() const;
};

// A fresh id shared by the records of one attempt: 4 random bytes as 8
// lower-case hex digits.
std::string id();

// The single way into the ring: sets `at`, repairs text that is not UTF-8
// and cuts `reason` and `line`, drops the oldest record when full, appends.
void put(Record r);

// One way tried when reaching another device's door: `way` ("relay" for a
// wt:// way through a relay host, "direct" for another wt:// way,
// "envelope" for any other), `wire` and `host` come from the way's URL.
void hail(std::string_view id, std::string_view url, std::string_view address, std::string_view outcome,
          std::uint64_t ms, std::string_view reason);

// The peer transport knows which hosts are relays; it hands the test here
// once it has noted one (until then no host is). The test takes its own
// lock, always before the ring's.
using RelayTest = bool (*)(std::string_view host);
void tell_relays(RelayTest test);

// One push of a signed record to a relay, or of a push that was not
// allowed, with no relay (`host` then null).
void refresh(std::string_view id, std::optional<std::string_view> relay, std::string_view address,
             std::string_view outcome, std::uint64_t ms, std::string_view reason);

// One request this door answered: outcome "ready" below 400, "refused" for
// 401 and 403, "failed" otherwise. `way`, `wire`, `host` and `line` are
// stored as given (the line cut like every line).
void access(std::string_view id, std::optional<std::string_view> way, std::optional<std::string_view> wire,
            std::optional<std::string_view> host, std::string_view address, std::optional<std::string_view> line,
            std::uint16_t status, std::uint64_t ms, std::string_view reason);

// The records kept, oldest first.
std::vector<Record> records();
// Each record as one compact JSON line and a line feed; empty for none.
std::string jsonl();
// Empties the ring: only tests start over.
void clear();

// The host of a URL, port included: the text after the first "://" (from
// the start when there is none) up to the next "/", "#" or "://". Nothing
// else is parsed: user information and query stay.
std::string host_of(std::string_view url);

}  // namespace tarnwick::trace
