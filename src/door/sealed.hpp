#pragma once
// Door requests sealed under a key of the address they name, for carriers
// that move opaque bytes only: the local web server's envelope route and the
// reflector bridge. `answer_sealed` opens a request, runs it through
// `dispatch` exactly as a request read from a WebTransport stream, and seals
// what comes back: one item for a reply, a stream of sealed frames for a
// watch. The carriers differ only in how they move the outcome.
//
// Blocking (dispatch may open stores and files): carriers call it from their
// blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "door/endpoint.hpp"
#include "door/live_space.hpp"
#include "door/published_keys.hpp"
#include "door/reply.hpp"
#include "util/bytes.hpp"

namespace tarnwick::door {

// The envelope's body limit: 8 MiB and 64 KiB.
inline constexpr std::size_t k_max_envelope = 8'454'144;
// Frames a sealed watch holds before its task waits for the reader.
inline constexpr std::size_t k_sealed_stream_frames = 64;
inline constexpr std::string_view k_sealed_stream_type = "application/x-tarnwick-sealed-stream";

// An opened request: the line before the first newline (bad UTF-8 shown as
// U+FFFD), the body every byte after it.
struct OpenedRequest {
    std::string line;
    std::string body;
};
OpenedRequest split_opened(std::string_view plaintext);

// The first served space, in the map's order, that keeps published targets
// under the address, with a copy of its list. The caller holds the map's lock.
std::optional<std::pair<std::shared_ptr<const LiveSpace>, std::vector<PublishedTarget>>> published_at(
    const ServedSpaces& served, std::string_view address);

// The key a reply is sealed under when the space's own key opened the
// request: the current key when `linked`, else the previous one if kept.
std::optional<hail::CapabilityKey> reply_key(const LiveSpace& live, bool linked);

// The host part that names this machine: "localhost", "127.0.0.1" or
// "[::1]", with or without a port; exact bytes, case-sensitive.
bool loopback_host(std::string_view host);

// The receiving end of a sealed watch: frames of a 4-byte big-endian length
// and one sealed line. Dropping it stops the watch and ends its visit's
// watch registration. Any thread.
class SealedFrames {
public:
    struct Shared;
    explicit SealedFrames(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    SealedFrames(SealedFrames&&) noexcept = default;
    SealedFrames& operator=(SealedFrames&&) noexcept;
    SealedFrames(const SealedFrames&) = delete;
    SealedFrames& operator=(const SealedFrames&) = delete;
    ~SealedFrames();

    struct Waiting {};
    struct Ended {};
    // A frame, word that none is ready yet, or the end of the stream.
    std::variant<std::string, Waiting, Ended> try_next();
    // Blocks until a frame or the end (none).
    std::optional<std::string> next();
    // Called, from any thread, whenever a frame or the end may be ready;
    // replaces an earlier one.
    void on_ready(std::function<void()> wake);

private:
    std::shared_ptr<Shared> shared_;
};

// How a sealed request came. The envelope gives the host header and the
// peer's IP address; the bridge its own door name and the visit of its
// visitor.
struct SealedCame {
    bool envelope = false;
    std::string host;
    std::optional<std::string> peer_ip;
    // The door's name for a host text (the daemon's); envelope only.
    std::function<std::string(std::string_view host)> door_name_of;
    std::shared_ptr<const std::string> door_name;  // bridge only
    std::optional<std::uint64_t> visit;            // bridge only
};

struct SealedOutcome {
    struct Bare {
        std::uint16_t status = 500;
    };
    std::variant<Bare, Bytes, SealedFrames> form;
};

SealedOutcome answer_sealed(ServedSpaces& served, std::string_view address, ByteView sealed, const SealedCame& came);

// `POST /t/{address}` as the local web server hands it over: the path
// segment percent-decoded, the peer's IP address when the server recorded
// one, the host header as sent (if any) and the whole body.
struct EnvelopeAsk {
    std::string_view address;
    std::optional<std::string> peer_ip;
    std::optional<std::string_view> host;
    std::string_view body;
    std::function<std::string(std::string_view host)> door_name_of;
};
struct EnvelopeAnswer {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<SealedFrames> stream;  // the body, frame by frame, when set
};
EnvelopeAnswer envelope(ServedSpaces& served, const EnvelopeAsk& ask);
// `OPTIONS /t/{address}`: whatever the address.
EnvelopeAnswer envelope_preflight();

}  // namespace tarnwick::door
