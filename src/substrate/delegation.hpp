#pragma once
// Person and device identities, and the delegation by which a person's user
// key vouches for one device key. Pure computation over keys and texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/keys.hpp"
#include "substrate/record_error.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

// How long a delegation made here vouches: 30 days.
inline constexpr std::uint64_t k_delegation_lifetime = 2'592'000;
inline constexpr std::string_view k_did_prefix = "did:dht:";

struct DelegationError {
    enum Kind { BadKey, BadSignature, Expired, OtherSteward, Sealed, Json };
    Kind kind = BadKey;
    std::string detail;  // the JSON writer's own text, for Json only

    std::string message() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const DelegationError&) const = default;
};

struct ProofError {
    enum Kind { BadDid, Unvouched, BadSignature };
    Kind kind = BadDid;

    std::string message() const;
    operator Error() const { return Error{ErrorKind::forbidden, message()}; }
    bool operator==(const ProofError&) const = default;
};

// The part after "#" of a device identity.
struct DevicePart {
    enum Kind { Key, Index };
    Kind kind = Key;
    std::string key;          // the device address, for Key
    std::uint64_t index = 0;  // at least 1, for Index

    bool operator==(const DevicePart&) const = default;
};

struct SplitDid {
    std::string user;
    std::optional<DevicePart> device;

    bool operator==(const SplitDid&) const = default;
};

// Who signs for an identity.
struct Verified {
    std::string user;
    std::optional<std::string> device;
    bool mine = false;

    bool operator==(const Verified&) const = default;
};

struct SignedDelegation;

struct Delegation {
    std::string frame;    // user address of the person who grants
    std::string steward;  // device address vouched for
    std::string scope;    // "mine" or "device"; anything else vouches for nothing
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;

    // The compact JSON that the user key signs, fields in declared order.
    std::expected<std::string, DelegationError> signed_bytes() const;
    std::expected<SignedDelegation, DelegationError> sign(const SigningKey& user_key) const;

    ordered_json to_json() const;
    static Result<Delegation> from_json(const json& value);

    bool operator==(const Delegation&) const = default;
};

struct SignedDelegation {
    Delegation delegation;
    std::string sig;  // unpadded base64url of 64 bytes

    std::expected<void, DelegationError> verify(std::string_view steward, std::uint64_t now) const;

    ordered_json to_json() const;
    std::string to_json_text() const;
    // The form carried inside a line or a text field.
    std::string to_base64url() const;

    static Result<SignedDelegation> from_json(const json& value);
    // Refuses a member named twice.
    static Result<SignedDelegation> from_json_text(std::string_view text);
    static Result<SignedDelegation> from_base64url(std::string_view text);

    bool operator==(const SignedDelegation&) const = default;
};

namespace person {

inline constexpr std::string_view k_scope_mine = "mine";
inline constexpr std::string_view k_scope_device = "device";

std::string device_did(std::string_view user, std::string_view device);
std::optional<SplitDid> split_did(std::string_view text);
std::expected<Verified, ProofError> who_signs(std::string_view did, const std::optional<SignedDelegation>& delegation,
                                              std::uint64_t now);
bool vouches(const SignedDelegation& delegation, std::string_view user, std::uint64_t instant);
// A fresh delegation from the user key to a device, valid from `now` for
// k_delegation_lifetime seconds. The device address is not decoded.
RecordResult<SignedDelegation> delegate_as(const SigningKey& user_key, std::string_view device, std::string_view scope,
                                           std::uint64_t now);
RecordResult<SignedDelegation> delegate_device(const SigningKey& user_key, std::string_view device, std::uint64_t now);

}  // namespace person

namespace detail {

// The key of an address, or nothing.
std::optional<PublicKey> key_of_address(std::string_view address);

// Compact JSON that refuses text that is not UTF-8 instead of replacing it,
// so that two different records never sign the same bytes.
std::expected<std::string, std::string> compact_checked(const ordered_json& value);

}  // namespace detail
}  // namespace tarnwick::hail
