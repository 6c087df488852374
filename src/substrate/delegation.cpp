/*
 * Builds, serialises and checks the signed statement by which a user key vouches for a device
 * address, and resolves an identity text to the user and device that sign for it. Signing and
 * checking meet in Delegation::signed_bytes: both rebuild compact JSON from the field values, so a
 * signature covers the values and not the text that arrived. The parsing functions judge shape, so
 * a parsed SignedDelegation proves nothing until verify has run. In the person namespace,
 * who_signs and vouches wrap verify with checks on user and scope. No state is kept and no clock
 * is read; times come from the caller.
 */
#include "substrate/delegation.hpp"

#include <array>

#include "substrate/record_line.hpp"
#include "util/encoding.hpp"
#include "util/json_fields.hpp"

namespace tarnwick::hail {

std::string DelegationError::message() const {
    switch (kind) {
        case BadKey: return "bad address or key";
        case BadSignature: return "signature does not verify";
        case Expired: return "delegation expired or not yet valid";
        case OtherSteward: return "delegation names a different steward";
        case Sealed: return "sealed payload malformed or not for this key";
        case Json: return detail;
    }
    return detail;
}

std::string ProofError::message() const {
    switch (kind) {
        case BadDid: return "not a did:dht DID, or a bad device index";
        case Unvouched: return "no delegation vouches for this device";
        case BadSignature: return "signature does not verify";
    }
    return {};
}

namespace detail {

// Decoding doubles as the validity test for an address: split_did uses it to tell a device key
// from an index and to check the user part, so a change here also changes which identities parse.
std::optional<PublicKey> key_of_address(std::string_view address) {
    auto key = record::decode_pk(address);
    if (!key) return std::nullopt;
    return *key;
}

std::expected<std::string, std::string> compact_checked(const ordered_json& value) {
    try {
        // Indent -1 gives one line without spaces, and the false keeps non-ASCII text as raw
        // UTF-8. Both settings shape the signed bytes, so changing them breaks signatures already
        // made over affected records. The strict handler throws on invalid UTF-8, which the catch
        // turns into an error value.
        return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace detail

namespace {

constexpr std::array<std::string_view, 5> k_delegation_fields = {"frame", "steward", "scope", "issued", "expires"};
constexpr std::array<std::string_view, 2> k_signed_fields = {"delegation", "sig"};
constexpr std::uint64_t k_u64_max = ~std::uint64_t{0};

bool vouching_scope(std::string_view scope) { return scope == person::k_scope_mine || scope == person::k_scope_device; }

}  // namespace

// ordered_json keeps insertion order, and signed_bytes signs this very object. Reordering,
// renaming or adding a field here would make existing signatures fail to verify.
ordered_json Delegation::to_json() const {
    ordered_json out = ordered_json::object();
    out["frame"] = frame;
    out["steward"] = steward;
    out["scope"] = scope;
    out["issued"] = issued;
    out["expires"] = expires;
    return out;
}

std::expected<std::string, DelegationError> Delegation::signed_bytes() const {
    auto text = detail::compact_checked(to_json());
    if (!text) return std::unexpected(DelegationError{DelegationError::Json, text.error()});
    return std::move(*text);
}

// The frame is not compared with user_key. Since verify takes the public key from frame, the
// caller must have put this same key's address there, as delegate_as does.
std::expected<SignedDelegation, DelegationError> Delegation::sign(const SigningKey& user_key) const {
    const std::string bytes = TRY(signed_bytes());
    const Signature signature = user_key.sign(as_bytes(bytes));
    return SignedDelegation{*this, base64url_encode(signature)};
}

Result<Delegation> Delegation::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct Delegation", k_delegation_fields));
    Delegation d;
    TRY(r.require("frame", d.frame));
    TRY(r.require("steward", d.steward));
    TRY(r.require("scope", d.scope));
    TRY(r.require("issued", d.issued));
    TRY(r.require("expires", d.expires));
    return d;
}

// The signature is settled before the steward and the dates, so OtherSteward and Expired are
// reported only for a statement the user key really signed.
std::expected<void, DelegationError> SignedDelegation::verify(std::string_view steward, std::uint64_t now) const {
    const auto key = detail::key_of_address(delegation.frame);
    if (!key) return std::unexpected(DelegationError{DelegationError::BadKey, {}});
    const auto sig_bytes = base64url_decode(sig);
    if (!sig_bytes || sig_bytes->size() != 64) return std::unexpected(DelegationError{DelegationError::BadSignature, {}});
    const std::string bytes = TRY(delegation.signed_bytes());
    if (!key->verify(as_bytes(bytes), *sig_bytes))
        return std::unexpected(DelegationError{DelegationError::BadSignature, {}});
    if (delegation.steward != steward) return std::unexpected(DelegationError{DelegationError::OtherSteward, {}});
    // Both ends of the window count as valid: with issued 100 and expires 200, the instants 100
    // and 200 pass while 99 and 201 are refused.
    if (now < delegation.issued || now > delegation.expires)
        return std::unexpected(DelegationError{DelegationError::Expired, {}});
    return {};
}

ordered_json SignedDelegation::to_json() const {
    ordered_json out = ordered_json::object();
    out["delegation"] = delegation.to_json();
    out["sig"] = sig;
    return out;
}

std::string SignedDelegation::to_json_text() const { return to_compact(to_json()); }

// The sig inside the JSON is already base64url, so it ends up encoded twice; from_base64url undoes
// the outer layer and verify the inner one.
std::string SignedDelegation::to_base64url() const { return base64url_encode(as_bytes(to_json_text())); }

Result<SignedDelegation> SignedDelegation::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct SignedDelegation", k_signed_fields));
    SignedDelegation out;
    TRY(r.need("delegation"));
    TRY(r.read_with("delegation", out.delegation, Delegation::from_json));
    TRY(r.require("sig", out.sig));
    return out;
}

Result<SignedDelegation> SignedDelegation::from_json_text(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    return from_json(value);
}

Result<SignedDelegation> SignedDelegation::from_base64url(std::string_view text) {
    const auto bytes = base64url_decode(text);
    if (!bytes) return fail(ErrorKind::invalid, "delegation is not valid base64url");
    return from_json_text(as_text(*bytes));
}

namespace person {

std::string device_did(std::string_view user, std::string_view device) {
    std::string out(k_did_prefix);
    out += user;
    out += '#';
    out += device;
    return out;
}

// Takes the prefix off, cuts at the first "#" and decides what the device part is. Without a "#"
// the device stays empty, which who_signs reads as the user key signing directly.
std::optional<SplitDid> split_did(std::string_view text) {
    if (!text.starts_with(k_did_prefix)) return std::nullopt;
    text.remove_prefix(k_did_prefix.size());
    SplitDid out;
    std::string_view user = text;
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        user = text.substr(0, hash);
        const std::string_view device = text.substr(hash + 1);
        // The key reading is tried first, and the number reading only when it fails. A part of "3"
        // that is no address gives Index 3; "0" is refused because indexes start at 1.
        if (detail::key_of_address(device)) {
            out.device = DevicePart{DevicePart::Key, std::string(device), 0};
        } else {
            const auto index = record::read_unsigned(device, k_u64_max);
            if (!index || *index == 0) return std::nullopt;
            out.device = DevicePart{DevicePart::Index, {}, *index};
        }
    }
    if (!detail::key_of_address(user)) return std::nullopt;
    out.user = std::string(user);
    return out;
}

// A bare user identity needs no delegation. With a device part, the delegation must come from that
// user, carry a vouching scope and verify at `now`; failing one of these gives the same Unvouched,
// without the finer reason from verify.
std::expected<Verified, ProofError> who_signs(std::string_view did, const std::optional<SignedDelegation>& delegation,
                                              std::uint64_t now) {
    const auto split = split_did(did);
    if (!split) return std::unexpected(ProofError{ProofError::BadDid});
    if (!split->device) return Verified{split->user, std::nullopt, false};

    const auto unvouched = std::unexpected(ProofError{ProofError::Unvouched});
    if (!delegation) return unvouched;
    const Delegation& d = delegation->delegation;
    if (d.frame != split->user) return unvouched;
    if (!vouching_scope(d.scope)) return unvouched;
    // The delegation's own steward is passed in, so the steward comparison inside verify cannot
    // fail here; matching it to the identity is left to the next check.
    if (!delegation->verify(d.steward, now)) return unvouched;
    // An Index part holds no address to compare, so for it the caller learns the device from the
    // returned Verified.
    if (split->device->kind == DevicePart::Key && split->device->key != d.steward) return unvouched;
    return Verified{split->user, d.steward, d.scope == k_scope_mine};
}

// Makes the same user, scope and signature checks as who_signs, but for a user address without
// prefix and without saying which device is vouched for. The window is tested at `instant`, which
// need not be the present.
bool vouches(const SignedDelegation& delegation, std::string_view user, std::uint64_t instant) {
    const Delegation& d = delegation.delegation;
    return d.frame == user && vouching_scope(d.scope) && delegation.verify(d.steward, instant).has_value();
}

RecordResult<SignedDelegation> delegate_as(const SigningKey& user_key, std::string_view device, std::string_view scope,
                                           std::uint64_t now) {
    // The frame is derived from the signing key itself, which keeps the two in step for verify.
    // With now = 1000000, expires becomes 3592000.
    Delegation d{record::encode_pk(user_key.public_key()), std::string(device), std::string(scope), now,
                 now + k_delegation_lifetime};
    auto signed_delegation = d.sign(user_key);
    // Signing fails when the fields cannot be written as JSON, for instance when device or scope
    // is not valid UTF-8.
    if (!signed_delegation) return std::unexpected(RecordError::bad_field("delegation"));
    return std::move(*signed_delegation);
}

RecordResult<SignedDelegation> delegate_device(const SigningKey& user_key, std::string_view device, std::uint64_t now) {
    return delegate_as(user_key, device, k_scope_device, now);
}

}  // namespace person
}  // namespace tarnwick::hail
