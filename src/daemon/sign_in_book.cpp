/*
 * Keeps finished sign-ins in an expiring map, so that a later opening can reuse the door's answer.
 * An entry is put in whole by keep and read back by find, which refuses it once the space's key
 * has changed. The time of the card the door holds sits apart in a shared atomic, which card_held
 * raises in place, so an update needs no new put.
 */
#include "daemon/sign_in_book.hpp"

#include <utility>

#include "peer/ways.hpp"

namespace tarnwick::daemon {

SignIns::SignIns(Env& env, std::chrono::seconds life) : kept_(life, env) {}

std::string SignIns::key_of(std::string_view address, std::string_view way, std::string_view signer) {
    // The address and the signer have fixed forms without a blank or a line
    // end, so the way, last, cannot make two keys meet.
    std::string key(address);
    key += ' ';
    key += signer;
    key += '\n';
    key += way;
    return key;
}

std::optional<peer::Hello> SignIns::find(std::string_view address, std::string_view way, std::string_view signer,
                                         const hail::CapabilityKey& current) {
    // An entry made with another key counts as absent here but is not removed.
    auto kept = kept_.get(key_of(address, way, signer));
    if (!kept || !(kept->key == current)) return std::nullopt;
    peer::Hello hello = std::move(kept->hello);
    // The counter may have moved since the hello was stored, so it overrides the hello's own time;
    // 0 turns back into no value.
    if (const std::uint64_t at = kept->card_at->load(); at != 0) hello.card_at = at;
    else hello.card_at.reset();
    return hello;
}

void SignIns::keep(std::string_view address, std::string_view way, std::string_view signer, peer::Hello hello,
                   const hail::CapabilityKey& key) {
    // Read before the hello is moved from on the next line.
    auto card_at = std::make_shared<std::atomic<std::uint64_t>>(hello.card_at.value_or(0));
    kept_.put(key_of(address, way, signer), Kept{std::move(hello), key, std::move(card_at)});
}

void SignIns::card_held(std::string_view address, std::string_view way, std::string_view signer, std::uint64_t at) {
    if (auto kept = kept_.get(key_of(address, way, signer))) {
        std::uint64_t held = kept->card_at->load();
        // Only raises the time: with 5 held, 9 is stored, and a late 7 then changes nothing. A
        // failed exchange reloads held, so the test runs again on the newer value.
        while (held < at && !kept->card_at->compare_exchange_weak(held, at)) {
        }
    }
}

void SignIns::forget(std::string_view address, std::string_view way, std::string_view signer) {
    (void)kept_.take(key_of(address, way, signer));
}

peer::wt::KeptSignIns SignIns::for_envelopes(std::string_view address, const std::vector<std::string>& ways,
                                             std::string_view signer, const std::vector<hail::CapabilityKey>& keys) {
    peer::wt::KeptSignIns out;
    // Without this, front() below would be undefined on an empty list.
    if (keys.empty()) return out;
    for (const auto& way : ways)
        if (!peer::wt::is_wt(way))
            if (auto kept = find(address, way, signer, keys.front())) out.emplace(way, std::move(*kept));
    return out;
}

}  // namespace tarnwick::daemon
