#pragma once
// The one blocking HTTP client agent of every outbound HTTPS call of the
// daemon (sealed envelopes, update checks, mailbox hosts, feedback,
// downloads): a whole-call time-out in seconds (connecting, sending and
// receiving the answer with its body), the user agent "tarnwick1/1.1.8",
// server certificates checked against the system's trust store, no
// redirects followed. libcurl underneath, as in the relay client.
//
// Blocks the calling thread for up to the time-out: async callers run it on
// the blocking pool. An agent is a value; any thread may use its own copy.
// It lives with the record substrate, beside the relay client that also
// speaks through libcurl, so that every area above can use the one agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::hail {

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in small letters; the last of a name wins
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    // A header with an empty value is one libcurl would add that is not sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // A longer answer body is refused rather than held, unless `truncate`
    // is set: then the answer is its first `max_body` bytes and the rest is
    // never read.
    std::size_t max_body = std::size_t(64) << 20;
    bool truncate = false;
    // Told the body's length so far after each piece that arrives (libcurl
    // hands 16 KiB at most), once the piece is within the bound.
    std::function<void(std::size_t)> on_progress;
    // This call's whole time-out, in place of the agent's.
    std::optional<std::chrono::milliseconds> time_out;
    // A bound on connecting alone (name, TCP and TLS handshakes) within the
    // whole time-out.
    std::optional<std::chrono::milliseconds> connect_time_out;
    // "host:port:address" entries used in place of looking the names up,
    // so that a call goes to the address a caller already checked.
    std::vector<std::string> pinned;
    // The server's certificate is not checked against the trust store. Only
    // for a sealed envelope to a LAN listener the person named: its
    // certificate is its own, signed by nobody, and what goes over the
    // connection is sealed under the link's key, which that daemon's door holds.
    bool own_certificate = false;
    // The path goes out exactly as written: libcurl otherwise folds "/../"
    // and "/./" away, so an encoded caller's path could name another route.
    bool path_as_is = false;
};

// Why a call gave no answer. libcurl says "timed out" alike for both limits;
// `connect_timed_out` tells the connect limit apart: it ended the call
// before a connection stood, and it was shorter than the whole time-out.
struct HttpFailure {
    Error error;
    bool connect_timed_out = false;
    // The call's whole time-out (or the connect limit) ended it.
    bool timed_out = false;
    // Nothing accepted the connection (nobody listens at the port).
    bool not_connected = false;
    operator Error() const { return error; }
};

class HttpsAgent {
public:
    explicit HttpsAgent(std::chrono::seconds time_out) : time_out_(time_out) {}
    // The answer of any status; a transport failure (no answer, a time-out,
    // a certificate that does not check) is an `unavailable` error, a body
    // over the call's bound a `too_large` one.
    std::expected<HttpAnswer, HttpFailure> call(const HttpCall& call) const;
    std::chrono::seconds time_out() const { return time_out_; }

private:
    std::chrono::seconds time_out_;
};

inline constexpr std::string_view k_user_agent = "tarnwick1/1.1.8";

// The one check of every address the agent asks: https://, or plain http://
// to 127.0.0.1 alone (a test's or this machine's own server). Any other
// scheme, and plain http to any other host, is refused before libcurl sees
// it: the refusal's sentence, or none when the address is asked.
std::optional<std::string> url_refusal(std::string_view url);

HttpsAgent https_agent(std::uint64_t time_out_secs);

}  // namespace tarnwick::hail
