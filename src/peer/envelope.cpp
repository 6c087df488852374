#include "peer/envelope.hpp"

#include <chrono>

#include "peer/marks.hpp"
#include "peer/streams.hpp"
#include "peer/ways.hpp"
#include "substrate/https_agent.hpp"
#include "util/part_buffers.hpp"

namespace tarnwick::peer {

// The sealed form adds a 12-byte nonce and a 16-byte tag.
constexpr std::size_t k_seal_overhead = 28;

PeerResult<Reply> envelope_within(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                  const std::string& line, std::string_view body, std::uint64_t time_out_secs) {
    if (wt::is_wt(way)) return wt::request(way, address, key, line, body);
    // Ways come from other devices' rows: only a door's https:// URL is called.
    if (auto ok = envelope_url_ok(way); !ok) return fail_peer(ok.error());
    const std::string host = host_of(way);
    if (wt::is_down(host)) return fail_peer(PeerError::down(host));
    auto sealed = seal_request(key, address, line, body);
    if (!sealed) return fail_peer(sealed.error());

    hail::HttpCall call;
    call.method = "POST";
    call.url = way;
    // A large body goes at once, without waiting for a "100 Continue".
    call.headers = {{"content-type", "application/octet-stream"}, {"expect", ""}};
    call.body = std::string(as_text(*sealed));
    call.time_out = std::chrono::seconds(time_out_secs);
    call.connect_time_out = k_envelope_connect;
    call.max_body = reply_limit(line) + k_seal_overhead;
    // A LAN listener the person named holds a certificate of its own that
    // no store vouches for; the seal under the link's key is what tells
    // its daemon from any other, as over every way.
    call.own_certificate = wt::is_named_lan(host);
    // One client for each request: nothing is reused between requests.
    auto answer = hail::https_agent(k_envelope_secs).call(call);
    if (!answer) {
        if (answer.error().connect_timed_out) wt::note_down(host);
        return fail_peer(answer.error().error);
    }
    if (answer->status < 200 || answer->status > 299) {
        std::string refused = "peer refused the envelope: HTTP " + std::to_string(answer->status);
        if (const auto phrase = reason_phrase(answer->status); !phrase.empty()) refused += " " + std::string(phrase);
        return fail_peer(Error{ErrorKind::unavailable, std::move(refused)});
    }
    return open_reply(key, address, as_bytes(answer->body));
}

PeerResult<Reply> envelope_taking(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                  const std::string& line, Bytes body, std::uint64_t time_out_secs) {
    if (wt::is_wt(way)) return wt::request(way, address, key, line, std::move(body));
    auto reply = envelope_within(way, address, key, line, as_text(body), time_out_secs);
    parts::give(std::move(body));
    return reply;
}

PeerResult<Reply> envelope(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                           const std::string& line, std::string_view body) {
    return envelope_within(way, address, key, line, body, k_envelope_secs);
}

}  // namespace tarnwick::peer
