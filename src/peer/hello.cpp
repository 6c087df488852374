/*
 * Signs this device in at a door by proving its key and reading back the door's answer. `hello`
 * makes the one request: it takes the door's name from the way, signs for that name and the
 * address with a new nonce, and sends the line in an envelope. The other two request functions
 * wrap it, one to try several keys, one to keep the token alone. Nothing is kept between calls.
 */
#include "peer/hello.hpp"

#include "peer/answers.hpp"
#include "peer/envelope.hpp"
#include "peer/verbs.hpp"
#include "peer/ways.hpp"
#include "substrate/proof.hpp"
#include "util/utf8.hpp"

namespace tarnwick::peer {

std::optional<std::string> door_name_in(std::string_view way) {
    if (wt::is_wt(way)) {
        const std::size_t hash = way.rfind('#');
        if (hash == std::string_view::npos || hash < 5) return std::nullopt;
        return std::string(way.substr(hash + 1));
    }
    std::string host = host_of(way);
    if (host.empty() || way.find("://") == std::string_view::npos) return std::nullopt;
    return host;
}

PeerResult<Hello> hello(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                        const Signer& signer) {
    const std::string nonce = hail::person::nonce();
    const auto door = door_name_in(way);
    // The door's name is part of what gets signed, so without one this fails before a request is
    // sent.
    if (!door) return fail_peer(Error{ErrorKind::invalid, way + " names no door"});
    const std::string proof = hail::person::prove(signer.key, hail::person::door_audience(address, *door), nonce);
    std::string line = "HELLO " + signer.did + " " + nonce + " " + proof;
    if (signer.delegation) line += " " + *signer.delegation;
    const Reply reply = TRY(envelope_within(way, address, key, line, "", k_envelope_secs));
    if (reply.status != 200) return fail_peer(PeerError::refused(refusal_text(reply)));
    return TRY(read_hello(reply.body));
}

PeerResult<std::pair<Hello, std::size_t>> hello_with(const std::string& way, const std::string& address,
                                                     const Signer& signer, const std::vector<hail::CapabilityKey>& keys) {
    if (keys.empty()) return fail_peer(Error{ErrorKind::invalid, "no key to hail " + address + " with"});
    std::optional<PeerError> first;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto signed_in = hello(way, address, keys[i], signer);
        if (signed_in) return std::pair{std::move(*signed_in), i};
        // Later errors are dropped: with three failing keys the caller gets the error of key 0.
        if (!first) first = std::move(signed_in.error());
    }
    return fail_peer(std::move(*first));
}

PeerResult<std::string> sign_in(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                const Signer& signer) {
    Hello signed_in = TRY(hello(way, address, key, signer));
    return std::move(signed_in.token);
}

}  // namespace tarnwick::peer
