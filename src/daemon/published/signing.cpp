// Signing the records of what a space publishes: the DoorSpec a frame's record
// is signed under, the seat key that signs it, and the signing of a list of
// DoorSpecs or of one record that is pushed at once.

#include <utility>

#include "daemon/closing.hpp"
#include "daemon/daemon.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/seats/seats.hpp"
#include "door/live_space.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_frames = "frames/";

}  // namespace

hail::DoorSpec published_spec(const DoorFacts& facts, hail::SigningKey key, std::optional<hail::CapabilityKey> seal) {
    hail::DoorSpec spec(std::move(key));
    spec.hours = facts.hours;
    spec.envelope_base = facts.envelope_base;
    // Cells of its own: a frame's record says what the door said when it was
    // signed, and a change of ways signs it again.
    spec.direct_addrs = hail::publisher::shared(facts.direct_addrs);
    spec.cert_hash = hail::publisher::shared(facts.cert_hash);
    spec.relay_url = hail::publisher::shared(facts.relay_url);
    spec.capability = hail::publisher::shared(std::move(seal));
    return spec;
}

std::optional<SignedKey> signs_published(Daemon& d, const space::Space& record,
                                         const std::vector<door::PublishedTarget>& targets, Withdrawal closing) {
    if (targets.empty()) return std::nullopt;
    const door::PublishedTarget& first = targets.front();
    // A bare "frames/" names the empty session id, which no record holds:
    // only a withdrawal asks its seat key.
    if (!first.target.starts_with(k_frames)) return std::nullopt;
    const std::string_view id = std::string_view(first.target).substr(k_frames.size());
    if (closing == Withdrawal::no) {
        bool held = false;
        for (const auto& session : record.sessions) held = held || session.id == id;
        if (!held) return std::nullopt;
    }
    std::optional<hail::CapabilityKey> seal;
    if (first.reach.kind() != space::Reach::Kind::open) seal.emplace(std::span<const std::uint8_t, 32>(first.key));
    auto key = seat_key(d, record, id);
    if (!key) return std::nullopt;  // the seal is dropped, and with it wiped
    return SignedKey{std::move(*key), std::move(seal)};
}

std::vector<hail::SignedPacket> sign_records(Daemon& d, std::vector<RecordSpec> specs) {
    std::vector<hail::SignedPacket> out;
    out.reserve(specs.size());
    for (const auto& [spec, open] : specs) {
        // Only an open record names this door; a closed one lists what the
        // DoorSpec lists and nothing more.
        const hail::Own own = open == hail::Door::open ? hail::Own::first : hail::Own::left_out;
        auto signed_one = d.publisher().store_with(spec, open, own);
        if (signed_one) out.push_back(std::move(*signed_one));
        else diag("publisher", "a published record: " + signed_one.error().message);
    }
    return out;
}

void announce_record(Daemon& d, const hail::DoorSpec& spec, hail::Door open) {
    auto signed_one = d.publisher().store_with(spec, open, hail::Own::first);
    if (!signed_one) {
        diag("publisher", "a record not signed: " + signed_one.error().message);
        return;
    }
    std::vector<hail::SignedPacket> one;
    one.push_back(std::move(*signed_one));
    push_behind(d, std::move(one));
}

}  // namespace tarnwick::daemon
