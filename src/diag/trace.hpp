#pragma once
// The daemon's in-memory connection trace: the latest records of how
// connections and record pushes went, kept in a bounded ring for the views.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::trace {

// Oldest records are dropped beyond this many.
inline constexpr std::size_t k_capacity = 1024;

struct Record {
    std::string trace_id;
    std::string kind;  // "refresh", "access" or "hail"
    std::string way;   // "relay"; a hail's also "direct" or "envelope"
    std::string wire;  // "http"; a hail's also "webtransport"
    std::string host;
    std::string address;
    std::string outcome;
    std::uint64_t millis = 0;
    std::string reason;
    std::uint16_t status = 0;  // of an access
    std::string door;          // the door name an access reached
    std::string article;       // the rule a hail record bears witness to: "OPEN-7"

    bool operator==(const Record&) const = default;
};

// A hail's detail is cut to this many characters.
inline constexpr std::size_t k_max_reason = 200;

// A fresh id shared by the records of one attempt: 4 random bytes as 8
// lower-case hex digits.
std::string id();

// One way tried when reaching another device's door: its kind ("relay" for
// a wt:// way through a relay host, "direct" for another wt:// way,
// "envelope" for any other), wire and host (with port) come from the way
// itself; the word and detail say how it went.
void hail(std::string_view trace_id, std::string_view way, std::string_view address, std::string_view word,
          std::uint64_t millis, std::string_view detail);

// The peer transport knows which hosts are relays; it hands the test here
// once it has noted one (until then no host is). The test takes its own
// lock, always before the ring's.
using RelayTest = bool (*)(std::string_view host);
void tell_relays(RelayTest test);

// The host of a way, port included: the text after the first "://" (from
// the start when there is none) up to the next "/" or "#".
std::string way_host(std::string_view way);

// One record of a push of a signed record to a relay (or of a push that
// was not allowed, with no relay).
void refresh(std::string_view trace_id, std::optional<std::string_view> relay_url, std::string_view address,
             std::string_view outcome, std::uint64_t millis, std::string_view reason);

// One door request: outcome "ready" below 400, "refused" for 401 and 403,
// "failed" otherwise; the label goes in `host`, the error text in `reason`.
void access(std::string_view request_id, std::optional<std::string_view> way, std::optional<std::string_view> wire,
            std::optional<std::string_view> door_name, std::string_view address, std::string_view label,
            std::uint16_t status, std::uint64_t millis, std::string_view error);

// The records kept, oldest first.
std::vector<Record> snapshot();
void clear();

// The host of a URL: after "scheme://" and any user information, before the
// port, path, query or fragment; IPv6 brackets removed.
std::string host_of(std::string_view url);

}  // namespace tarnwick::trace
