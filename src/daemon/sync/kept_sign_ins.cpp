/*
 * Both functions spend a fresh sign-in only where the book has none that serves, and they share
 * that book, so a sign-in made while reaching a device opens the exchange that follows. Entries
 * are stored under space, way and signer together with the first capability key. open_keeping also
 * drops an entry that the door did not honour.
 */
#include "daemon/sync/kept_sign_ins.hpp"

#include <utility>

#include "daemon/sync/full_exchange.hpp"

namespace tarnwick::daemon {

namespace {

// A door that took the token names the reader's role in its view; one that
// did not know the token answers an open space as it answers a stranger.
bool reader_known(const json& view) {
    // An absent, null or empty role all mean that the door does not know the reader, as does a
    // view that is not an object.
    if (!view.is_object()) return false;
    const auto role = view.find("role");
    return role != view.end() && !(role->is_string() && role->get<std::string>().empty()) && !role->is_null();
}

}  // namespace

Result<Opened> open_keeping(SignIns& book, ExchangeSteps& steps, OpeningAsk ask) {
    const std::string signer = ask.signer.did;
    if (!ask.keys.empty()) {
        if (auto kept = book.find(ask.address, ask.way, signer, ask.keys.front())) {
            ask.kept = std::move(*kept);
            auto opened = steps.sign_in(ask);
            if (opened && reader_known(opened->view)) {
                // The kept entry learns the card time from this answer, so the next opening starts
                // from it.
                if (opened->card_at) book.card_held(ask.address, ask.way, signer, *opened->card_at);
                return opened;
            }
            book.forget(ask.address, ask.way, signer);
            // Without this the second opening would offer the same sign-in again.
            ask.kept.reset();
        }
    }
    Opened opened = TRY(steps.sign_in(ask));
    // Index 0 is the space's current key; a sign-in that an older key won still opens this
    // exchange but is not kept.
    if (opened.key_index == 0 && !ask.keys.empty()) {
        peer::Hello hello{opened.token, opened.delegation, opened.card_at, opened.via};
        book.keep(ask.address, ask.way, signer, std::move(hello), ask.keys.front());
    }
    return opened;
}

peer::PeerResult<std::string> reach_keeping(SignIns& book, const std::vector<std::string>& ways,
                                            const std::string& address, std::vector<hail::CapabilityKey> keys,
                                            std::shared_ptr<const peer::Signer> signer, peer::wt::DaemonRef daemon) {
    if (!signer) return peer::fail_peer(Error{ErrorKind::invalid, "no signer to sign in with"});
    auto kept = book.for_envelopes(address, ways, signer->did, keys);
    // Keys and signer are copied into the race because they are needed again below.
    const peer::wt::Won won =
        TRY(peer::wt::race_blocking(ways, address, keys, signer, std::move(daemon), std::move(kept)));
    const std::string way = ways.at(won.index);
    if (won.sign_in) {
        // A kept one keeps the age it has.
        if (won.sign_in->key_index == 0 && !won.sign_in->kept)
            book.keep(address, way, signer->did, won.sign_in->hello, keys.front());
        return way;
    }
    // The way won without a sign-in of its own, so a kept one spares the HELLO.
    if (!keys.empty() && book.find(address, way, signer->did, keys.front())) return way;
    auto [hello, index] = TRY(peer::hello_with(way, address, *signer, keys));
    if (index == 0) book.keep(address, way, signer->did, std::move(hello), keys.front());
    return way;
}

}  // namespace tarnwick::daemon
