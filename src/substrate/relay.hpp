#pragma once
// The client of record relays: put a signed packet to one relay, fetch and
// verify the packet of an address from one relay. Blocking; callers run it
// on threads of their own or on the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/record_error.hpp"
#include "substrate/signed_packet.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

struct RelayError {
    enum Kind { Disabled, Status, Newer, RateLimited, NotFound, Transport, Record };
    Kind kind = Transport;
    long status = 0;                   // Status
    std::string words;                 // Status: the relay's words, ": " in front, or empty
    std::optional<std::uint64_t> wait;  // RateLimited: seconds the relay asked for
    std::string transport;             // Transport
    RecordError record;                // Record

    static RelayError disabled();
    static RelayError http_status(long status, std::string words);
    static RelayError newer();
    static RelayError rate_limited(std::optional<std::uint64_t> wait);
    static RelayError not_found();
    static RelayError transport_failed(std::string what);
    static RelayError bad_record(RecordError error);

    std::string message() const;
    operator Error() const;
};

namespace relay {

inline constexpr std::string_view k_user_agent = "tarnwick1-hail/0.1";
inline constexpr std::string_view k_media_type = "application/pkarr.org/relays#payload";
inline constexpr std::chrono::milliseconds k_time_limit{10'000};
inline constexpr std::size_t k_max_fetched = 1100;  // a packet body is at most 1072 bytes
inline constexpr std::size_t k_max_words_body = 1024;
inline constexpr std::size_t k_max_words = 120;  // characters

// One answer of a relay, as far as the client reads it.
struct Response {
    long status = 0;
    Bytes body;              // at most the client's cap
    bool body_over = false;  // more arrived than the cap
    // The answer's head arrived but its body could not be read whole; the
    // text says why.
    std::optional<std::string> body_failed;
    std::optional<std::string> retry_after;
};

bool publish_allowed();
std::expected<void, RelayError> publish(std::string_view relay, const SignedPacket& packet);
std::expected<SignedPacket, RelayError> resolve(std::string_view relay, std::string_view address);
// ": " and the body's first 120 characters, trimmed; empty when there is
// nothing to say or the body is too long or not UTF-8.
std::string said(const Response& response);
// The whole seconds of a retry-after value, or none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// Shortens the time limit of every request, so that tests of a relay that
// never answers end quickly.
void set_time_limit(std::chrono::milliseconds limit);

}  // namespace relay
}  // namespace tarnwick::hail
