/*
 * Carries person-to-person mail from draft to sealed bytes and back. On the way out Mail::make
 * fills a draft, Mail::sign wraps it in a SignedMail and SignedMail::seal encrypts that to the
 * recipient; mail::open undoes the steps in reverse and finishes with verify. Both directions
 * build the signed bytes with mail::message and the associated data with mail::aad, so a change to
 * either one cuts off mail already written.
 */
#include "substrate/mail.hpp"

#include <array>

#include "substrate/crypto.hpp"
#include "substrate/seal.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/json_fields.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {
namespace {

constexpr std::array<std::string_view, 6> k_mail_fields = {"v", "id", "from", "to", "at", "body"};
constexpr std::array<std::string_view, 3> k_mail_signed_fields = {"mail", "sig", "delegation"};
// 16 bytes are 128 bits, which z-base-32 writes as 26 characters at five bits each; body_budget's
// probe id has to keep that length.
constexpr std::size_t k_id_bytes = 16;
// The probe of body_budget: real lengths of an id and a signature and the
// largest time of ten digits.
constexpr std::uint64_t k_probe_at = 9'999'999'999;
// 64 signature bytes are 512 bits, so base64url without padding needs 86 characters at six bits
// each.
constexpr std::size_t k_sig_chars = 86;

std::unexpected<MailError> mail_error(MailError::Kind kind, std::string detail = {}) {
    return std::unexpected(MailError{kind, std::move(detail)});
}

std::expected<std::string, MailError> checked(const ordered_json& value) {
    auto text = detail::compact_checked(value);
    if (!text) return mail_error(MailError::Json, text.error());
    return std::move(*text);
}

// The user address of a bare person identity, or nothing.
std::optional<std::string> person_address(std::string_view did) {
    // A DID that also names a device yields nothing, so seal and open both answer BadDid for mail
    // addressed to a device.
    auto split = person::split_did(did);
    if (!split || split->device) return std::nullopt;
    return std::move(split->user);
}

}  // namespace

std::string MailError::message() const {
    switch (kind) {
        case BadDid: return "not a did:dht DID";
        case Unvouched: return "the sender's device is vouched by no delegation";
        case BadSignature: return "the sender's signature does not verify";
        case Sealed: return "sealed mail malformed or not for this key";
        case TooLong: return "the message is too long";
        case NotForYou: return "this mail names another recipient";
        case Json: return detail;
    }
    return detail;
}

// Draws 32 random bytes but encodes just the first 16 as the id.
Mail Mail::make(std::string_view from, std::string_view to, std::string_view body, std::uint64_t at) {
    SecretArray<32> random;
    random_fill(random.mut());
    Mail m;
    m.id = z32::encode(random.view().first(k_id_bytes));
    m.from = std::string(from);
    m.to = std::string(to);
    m.at = at;
    m.body = std::string(body);
    return m;
}

// ordered_json keeps insertion order and this text is what gets signed, so moving, renaming or
// adding a member here changes the signed bytes and breaks existing signatures.
ordered_json Mail::to_json() const {
    ordered_json out = ordered_json::object();
    out["v"] = v;
    out["id"] = id;
    out["from"] = from;
    out["to"] = to;
    out["at"] = at;
    out["body"] = body;
    return out;
}

// Takes v as it comes; it is verify that turns away a version other than 1.
Result<Mail> Mail::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct Mail", k_mail_fields));
    Mail m;
    TRY(r.require("v", m.v));
    TRY(r.require("id", m.id));
    TRY(r.require("from", m.from));
    TRY(r.require("to", m.to));
    TRY(r.require("at", m.at));
    TRY(r.require("body", m.body));
    return m;
}

// The key is not compared with from or with the delegation here. A key that does not match them
// still gives a SignedMail, which then fails in verify.
std::expected<SignedMail, MailError> Mail::sign(const SigningKey& key,
                                                const std::optional<SignedDelegation>& delegation) const {
    const Bytes bytes = TRY(mail::message(*this));
    return SignedMail{*this, base64url_encode(key.sign(bytes)), delegation};
}

ordered_json SignedMail::to_json() const {
    ordered_json out = ordered_json::object();
    out["mail"] = mail.to_json();
    out["sig"] = sig;
    // Left out rather than written as null, so mail signed with the person's own key is shorter
    // and body_budget gives it more room.
    if (delegation) out["delegation"] = delegation->to_json();
    return out;
}

std::expected<std::string, MailError> SignedMail::to_json_text() const { return checked(to_json()); }

Result<SignedMail> SignedMail::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct SignedMail", k_mail_signed_fields));
    SignedMail out;
    TRY(r.need("mail"));
    TRY(r.read_with("mail", out.mail, Mail::from_json));
    TRY(r.require("sig", out.sig));
    TRY(r.read_with("delegation", out.delegation, SignedDelegation::from_json));
    return out;
}

Result<SignedMail> SignedMail::from_json_text(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    return from_json(value);
}

// The recipient comes from mail.to, and the same address serves as sealing target and associated
// data. The limit applies to the sealed bytes, so it can be tested only after sealing: 4096 bytes
// pass, 4097 give TooLong.
std::expected<Bytes, MailError> SignedMail::seal() const {
    const auto recipient = person_address(mail.to);
    if (!recipient) return mail_error(MailError::BadDid);
    const std::string text = TRY(to_json_text());
    auto sealed = delegation::seal_to(*recipient, as_bytes(text), mail::aad(*recipient));
    if (!sealed) return mail_error(MailError::Sealed);
    if (sealed->size() > mail::k_max_sealed) return mail_error(MailError::TooLong);
    return std::move(*sealed);
}

// Finds out who signs before touching the signature, because the delegation decides which key must
// have made it. The delegation is judged at instant, not at the mail's own at.
std::expected<Verified, MailError> SignedMail::verify(std::uint64_t instant) const {
    if (mail.v != 1) return mail_error(MailError::BadSignature);
    auto who = person::who_signs(mail.from, delegation, instant);
    if (!who)
        return mail_error(who.error().kind == ProofError::Unvouched ? MailError::Unvouched : MailError::BadDid);
    // When a device signed under a delegation, its key must match; otherwise the person's own key
    // must.
    const auto key = detail::key_of_address(who->device ? *who->device : who->user);
    if (!key) return mail_error(MailError::BadDid);
    const auto signature = base64url_decode(sig);
    if (!signature || signature->size() != 64) return mail_error(MailError::BadSignature);
    // The signed bytes are written anew from the parsed fields, not taken from the received text,
    // so white space or member order in that text does not affect the signature.
    const Bytes bytes = TRY(mail::message(mail));
    if (!key->verify(bytes, *signature)) return mail_error(MailError::BadSignature);
    return std::move(*who);
}

namespace mail {

// The context stands directly before the JSON object with no separator, and ties the signature to
// this one use of the key.
std::expected<Bytes, MailError> message(const Mail& m) {
    const std::string json_text = TRY(checked(m.to_json()));
    std::string out(k_context);
    out += json_text;
    return to_bytes(out);
}

// seal passes the recipient's address and open passes its own, and the box opens only if both give
// the same bytes.
Bytes aad(std::string_view recipient_address) {
    std::string out(k_context);
    out += '\n';
    out += recipient_address;
    return to_bytes(out);
}

std::expected<SignedMail, MailError> open(const SigningKey& recipient, ByteView sealed, std::uint64_t instant) {
    const std::string own = recipient.address();
    auto plaintext = delegation::open_with(recipient, sealed, aad(own));
    if (!plaintext) return mail_error(MailError::Sealed);
    auto signed_mail = SignedMail::from_json_text(as_text(*plaintext));
    if (!signed_mail) return mail_error(MailError::Json, signed_mail.error().message);
    const auto to = person_address(signed_mail->mail.to);
    if (!to) return mail_error(MailError::BadDid);
    // The box itself is not signed, so a signed mail could be sealed again to someone else and
    // would open there. Comparing the signed recipient with our own address catches that.
    if (*to != own) return mail_error(MailError::NotForYou);
    TRY(signed_mail->verify(instant));
    return std::move(*signed_mail);
}

// Hashes the sealed bytes, so the id can be computed without opening the mail. It is unrelated to
// Mail::id, though 16 bytes give 26 characters here too.
std::string sealed_id(ByteView sealed) {
    const auto digest = crypto::sha256(sealed);
    return z32::encode(ByteView(digest).first(16));
}

// Measures the JSON of a mail with an empty body and full-length placeholders, then returns what
// is left of 4096 bytes after that and the sealing overhead. Callers must count the body as
// escaped: a quotation mark or a line feed takes two bytes.
std::size_t body_budget(std::string_view from, std::string_view to, const std::optional<SignedDelegation>& delegation) {
    SignedMail probe;
    probe.mail.v = 1;
    probe.mail.id = std::string(26, 'y');
    probe.mail.from = std::string(from);
    probe.mail.to = std::string(to);
    probe.mail.at = k_probe_at;
    probe.sig = std::string(k_sig_chars, 's');
    probe.delegation = delegation;
    const auto text = probe.to_json_text();
    // Text that cannot be written cannot be sealed either.
    if (!text) return 0;
    const std::size_t n = text->size();
    // Tested as a sum first, because the unsigned subtraction below would wrap to a huge budget
    // when the empty mail is already too large.
    if (n + delegation::k_seal_overhead > k_max_sealed) return 0;
    return k_max_sealed - delegation::k_seal_overhead - n;
}

}  // namespace mail
}  // namespace tarnwick::hail
