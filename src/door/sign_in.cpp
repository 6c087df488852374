/*
 * Turns a signed proof into a session token, in an order that matters: the proof is checked, the
 * nonce spent, the device checked against the keeper's list, the link rules applied, and the
 * session opened last. A refusal at some step returns a Reply in place of the JSON. A proof that
 * fails for want of a valid delegation gets a second chance through lapsed_signer, which leads to
 * a lapsed session and an earlier return. The daemon is fetched again at each step that needs it,
 * since it may be gone by then.
 */
#include "door/sign_in.hpp"

#include <algorithm>

#include "substrate/delegation.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door {

namespace {

using hail::SignedDelegation;
using hail::Verified;

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

bool holds(const std::vector<std::string>& list, std::string_view did) {
    return std::find(list.begin(), list.end(), did) != list.end();
}

// An undecodable delegation word counts as none; it is not refused.
std::optional<SignedDelegation> delegation_of(std::optional<std::string_view> word) {
    if (!word) return std::nullopt;
    auto parsed = SignedDelegation::from_base64url(*word);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// An error while asking counts as having no key.
bool has_identity_key(DaemonLink& link) {
    auto key = link.identity_key();
    return key && key->has_value();
}

// A device of the person whose delegation ran out, signing into the home on
// the device that holds the identity key.
std::optional<Verified> lapsed_signer(const LiveSpace& live, std::string_view did, std::string_view audience,
                                      std::string_view nonce, std::string_view proof,
                                      const std::optional<SignedDelegation>& delegation, std::uint64_t now) {
    if (!delegation || !live.is_home()) return std::nullopt;
    auto link = live.daemon.lock();
    if (!link || !has_identity_key(*link)) return std::nullopt;
    auto verified = hail::person::verify_lapsed_proof(did, audience, nonce, proof, *delegation, now);
    // The lapsed path serves a device delegation alone; another scope is turned away even when its
    // proof holds.
    if (!verified || delegation->delegation.scope != hail::person::k_scope_device) return std::nullopt;
    // The verified user comes without the DID prefix, so it is put back before comparing. A person
    // other than the home's own gets no second chance.
    if (std::string(hail::k_did_prefix) + verified->user != live.person) return std::nullopt;
    return std::move(*verified);
}

// Whether the home's rows hold the deletion of this device.
bool knows_removed(DaemonLink& link, std::string_view device_did) {
    // Answers true just for a deletion actually found: an unknown home, a store that does not open
    // and a missing row all give false.
    auto home = link.home_address();
    if (!home) return false;
    std::shared_ptr<RowStore> rows;
    // A home that is already live lends its open store; its log is opened from disk only when it
    // is not live.
    if (auto live_home = link.live_space(*home)) {
        rows = live_home->rows;
    } else if (auto opened = link.store_on_disk(*home)) {
        rows = std::move(*opened);
    }
    if (!rows) return false;
    const std::string key = "me/device/" + std::string(device_did);
    auto store = rows->lock();
    // The list may hold more than the exact key, so the key is compared again. The op's missing
    // value is what marks the deletion.
    for (const auto& op : store->latest(key))
        if (op.key == key) return !op.value;
    return false;
}

// The keeper's device check: a device of the person, vouched for with scope
// "device", that the keeper's list no longer holds.
std::optional<Reply> keeper_refusal(const LiveSpace& live, const std::vector<std::string>& owners,
                                    const std::string& person, const std::string& device, const Verified& verified,
                                    bool delegation_given) {
    // The check concerns a device other than the person's own key, signing for the first owner,
    // without the "mine" mark and absent from the owner list. Everyone else passes here and is
    // judged by the later rules.
    if (owners.empty() || person != owners.front() || device == person || verified.mine || holds(owners, device))
        return std::nullopt;
    auto link = live.daemon.lock();
    if (!link || !delegation_given) return refuse(401, k_no_longer_keepers);
    // Unknown whether the home lives elsewhere: refuse rather than guess.
    auto elsewhere = link->home_is_elsewhere();
    // Refuses when the question fails and when the home is not elsewhere; in the second case
    // absence from the list is enough. With the home elsewhere, the rows must also hold the
    // deletion.
    if (!elsewhere || !*elsewhere) return refuse(401, k_no_longer_keepers);
    if (knows_removed(*link, device)) return refuse(401, k_no_longer_keepers);
    return std::nullopt;
}

}  // namespace

// A published name wins over a keyed session's seat, and the space's address is used when neither
// gives a name. The signer must build the same string, or the proof does not match.
std::string sign_in_audience(const LiveSpace& live, const Ctx& ctx) {
    std::string name = live.address;
    if (ctx.published_space) {
        name = *ctx.published_space;
    } else if (ctx.keyed_session) {
        if (auto seat = live.space.read([&](const space::Space& record) { return record.seat(*ctx.keyed_session); }))
            name = std::move(*seat);
    }
    if (!ctx.door_name) return name;
    return hail::person::door_audience(name, *ctx.door_name);
}

std::variant<json, Reply> sign_in(const LiveSpace& live, const Ctx& ctx, std::string_view did, std::string_view nonce,
                                  std::string_view proof, std::optional<std::string_view> delegation_word) {
    if (!hail::person::split_did(did)) return refuse(400, "bad did");
    const std::optional<SignedDelegation> delegation = delegation_of(delegation_word);
    const std::string audience = sign_in_audience(live, ctx);
    Access& access = *live.access;
    // Milliseconds become whole seconds, rounded down: 5999 ms is 5 s.
    const std::uint64_t now = access.env().now_ms() / 1000;

    // The proof first: a nonce is spent only by a proof that holds.
    bool lapsed = false;
    auto verified = hail::person::verify_proof(did, audience, nonce, proof, delegation, now);
    if (!verified) {
        std::optional<Verified> late;
        // Only the Unvouched error opens the lapsed path. Other failures go straight to the
        // refusal with their own message.
        if (verified.error().kind == hail::ProofError::Unvouched)
            late = lapsed_signer(live, did, audience, nonce, proof, delegation, now);
        if (!late) return refuse(401, verified.error().message());
        verified = std::move(*late);
        lapsed = true;
    }
    // Applies to lapsed proofs too. A refusal further down leaves the nonce spent, so the next try
    // needs a new one.
    if (auto spent = access.fresh(nonce, ctx.peer); !spent) return refuse(401, spent.error());

    const std::string person = std::string(hail::k_did_prefix) + verified->user;
    // Without a device the person's own key signed, and `device` equals `person`; the tests below
    // rely on that equality.
    const std::string device = verified->device ? std::string(hail::k_did_prefix) + *verified->device : person;
    std::vector<std::string> owners;
    if (auto link = live.daemon.lock()) owners = link->owner_dids();
    if (auto refusal = keeper_refusal(live, owners, person, device, *verified, delegation.has_value()))
        return std::move(*refusal);

    json out = json::object();
    // Returns before the link rules and the renewal, so the answer carries "lapsed" and has no
    // "delegation" field.
    if (lapsed) {
        out["token"] = access.new_lapsed_session(person, device);
        out["did"] = person;
        out["device"] = device;
        out["lapsed"] = true;
        return out;
    }

    const bool has_role = access.role_of(person).has_value();
    // A rotated link turns away newcomers only; someone who already has a role still gets in
    // through it.
    if (ctx.rotated && !has_role) return refuse(403, k_link_rotated);
    // Notes a look only for a person without a role, on this machine, through a link still in
    // force, in a trial space.
    if (ctx.linked && !ctx.rotated && ctx.this_machine && !has_role &&
        live.space.read([](const space::Space& record) { return record.trial; }))
        access.note_look(person);

    std::optional<std::string> session_delegation;
    json renewed = nullptr;
    const bool space_owner = access.owners.read([&](const auto& list) { return holds(list, person); });
    if (space_owner) {
        if (auto link = live.daemon.lock()) {
            (void)link->seen(device);  // a note for the device list; nothing waits on it
            // A listed device gets the current delegation in place of the one it presented. The
            // person's own key and a "mine" signer are left out.
            if (!verified->mine && device != person && holds(owners, device)) {
                if (auto fresh = link->device_delegation(device); fresh && *fresh) {
                    session_delegation = (*fresh)->to_base64url();
                    // The session already has the new delegation at this point; if its JSON does
                    // not parse, the reply just says null.
                    if (auto parsed = parse_json((*fresh)->to_json_text())) renewed = std::move(*parsed);
                }
            }
        }
    }
    // With no renewal, the session keeps the word the device came with.
    if (!session_delegation && device != person && delegation_word) session_delegation = std::string(*delegation_word);

    out["token"] = access.new_device_session(person, device, std::move(session_delegation));
    out["did"] = person;
    out["device"] = device;
    out["delegation"] = std::move(renewed);
    return out;
}

}  // namespace tarnwick::door
