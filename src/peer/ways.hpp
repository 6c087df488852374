#pragma once
// Reading ways: the texts that say how to reach another device's door.
// A way that begins with the five bytes "wt://" is a WebTransport way,
// "wt://<host:port>/<space address>#<certificate hash>"; any other is the
// HTTPS URL of a door's sealed envelope, ".../t/<space address>". Ways come
// from other devices' rows, so everything here takes them as hostile text.
// Pure functions; any thread, no locks.

#include <chrono>
#include <string>
#include <string_view>

#include "net/identity.hpp"
#include "peer/errors.hpp"

namespace tarnwick::peer {

// The host of a way, port included: the text after the first "://" (from the
// start when there is none) up to the next "/" or "#".
std::string host_of(std::string_view way);

// A path escaped for a request line: letters, digits and "-._~/" pass, every
// other byte is %XX in upper-case hexadecimal.
std::string enc(std::string_view path);

// The short form of a way's failure for a list of ways: "no answer" for the
// texts of a host that gave none, any other text unchanged.
std::string way_failure(std::string_view reason);

// Whether an envelope way may be called: an https:// URL (http:// only when
// TARNWICK1_TEST_MODE=1), with no user information and no control
// characters or blanks, so that a way written by another device can name
// only a door to POST to. The error says why not.
Result<void> envelope_url_ok(std::string_view url);

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503); empty for a status without one.
std::string_view reason_phrase(long status);

namespace wt {

inline bool is_wt(std::string_view way) { return way.starts_with("wt://"); }

// A WebTransport way read for connecting: `rest` is host, port and path (the
// session URL is "https://" and rest), `pin` the certificate hash.
struct WtWay {
    std::string rest;
    net::CertHash pin{};
};
PeerResult<WtWay> read_way(std::string_view way);

// How long a caller waits for a hail to the host: 2 s for a loopback,
// private or link-local address with its port, 4 s for any other address
// and for a name.
inline constexpr std::chrono::milliseconds k_wait_near{2000};
inline constexpr std::chrono::milliseconds k_wait_far{4000};
std::chrono::milliseconds wait_on(std::string_view host);

}  // namespace wt
}  // namespace tarnwick::peer
