#pragma once
// Person-to-person mail: a short text signed by the sender (the person's key,
// or a device key that the carried delegation vouches for) and sealed to the
// recipient's person address. A sealed mail is at most 4,096 bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

struct MailError {
    enum Kind { BadDid, Unvouched, BadSignature, Sealed, TooLong, NotForYou, Json };
    Kind kind = BadDid;
    std::string detail;  // Json: the JSON reader's or writer's own text

    std::string message() const;
    operator Error() const { return Error{kind == TooLong ? ErrorKind::too_large : ErrorKind::invalid, message()}; }
    bool operator==(const MailError&) const = default;
};

struct SignedMail;

struct Mail {
    std::uint8_t v = 1;
    std::string id;  // z-base-32 of 16 random bytes
    std::string from;
    std::string to;
    std::uint64_t at = 0;
    std::string body;

    // A fresh mail: v 1 and a new id. Checks nothing.
    static Mail make(std::string_view from, std::string_view to, std::string_view body, std::uint64_t at);

    std::expected<SignedMail, MailError> sign(const SigningKey& key,
                                              const std::optional<SignedDelegation>& delegation) const;

    ordered_json to_json() const;
    static Result<Mail> from_json(const json& value);

    bool operator==(const Mail&) const = default;
};

struct SignedMail {
    Mail mail;
    std::string sig;
    std::optional<SignedDelegation> delegation;

    std::expected<Bytes, MailError> seal() const;
    std::expected<Verified, MailError> verify(std::uint64_t instant) const;

    ordered_json to_json() const;
    std::expected<std::string, MailError> to_json_text() const;
    static Result<SignedMail> from_json(const json& value);
    // Refuses a member named twice.
    static Result<SignedMail> from_json_text(std::string_view text);

    bool operator==(const SignedMail&) const = default;
};

namespace mail {

inline constexpr std::string_view k_context = "hail/mail/v1";
inline constexpr std::size_t k_max_sealed = 4096;

std::expected<Bytes, MailError> message(const Mail& mail);
Bytes aad(std::string_view recipient_address);
// Opens a sealed mail with the recipient's user key; the sender's delegation
// is judged at `instant`.
std::expected<SignedMail, MailError> open(const SigningKey& recipient, ByteView sealed, std::uint64_t instant);
std::string sealed_id(ByteView sealed);
// How many body bytes (JSON-escaped) fit in a sealed mail; 0 when none do.
std::size_t body_budget(std::string_view from, std::string_view to, const std::optional<SignedDelegation>& delegation);

}  // namespace mail
}  // namespace tarnwick::hail
