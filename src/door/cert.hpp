#pragma once
// The door's own certificate: minting, keeping between runs (the JSON the
// vault holds), turning it into the transport's TLS identity, and the back
// proof by which a door shows another door that it holds its certificate's
// key. Pure functions of their arguments, with the time passed in; thin
// wall-clock wrappers beside them. No shared state, no locks; minting and
// signing take well under a millisecond and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/identity.hpp"
#include "util/result.hpp"

namespace tarnwick::door {

// Whole seconds since the Unix epoch from the wall clock; 0 before 1970.
std::uint64_t now_secs();

// A certificate is turned over once it is this old.
inline constexpr std::uint64_t k_cert_turnover_secs = 7 * 86400;
// Validity: from an hour before minting to 13 days after it. Browsers pin
// only certificates valid for at most 14 days.
inline constexpr std::uint64_t k_cert_lead_secs = 3600;
inline constexpr std::uint64_t k_cert_life_secs = 13 * 86400;
// How far the proof's time may lie from the checker's clock, either way.
inline constexpr std::uint64_t k_back_window_secs = 120;

struct KeptCert {
    std::string cert;  // certificate DER, unpadded base64url
    std::string key;   // PKCS#8 private key DER, unpadded base64url
    std::uint64_t minted = 0;

    KeptCert() = default;
    KeptCert(std::string cert, std::string key, std::uint64_t minted);
    KeptCert(const KeptCert&) = default;
    KeptCert(KeptCert&&) noexcept = default;
    KeptCert& operator=(const KeptCert&) = default;
    KeptCert& operator=(KeptCert&&) noexcept = default;
    ~KeptCert();  // wipes the key text

    // A fresh ECDSA P-256 certificate for the names (an IP address where the
    // name parses as one, else a DNS name), minted at `now` (Unix seconds).
    static Result<KeptCert> mint(const std::vector<std::string>& names, std::uint64_t now);
    static Result<KeptCert> mint(const std::vector<std::string>& names) { return mint(names, now_secs()); }

    // The TLS identity and the certificate's hash; refuses padded or stray
    // base64url, a certificate that does not parse and a key that does not load.
    Result<std::pair<net::TlsIdentity, net::CertHash>> identity() const;

    // Whether a door opening at `now` may present this certificate again:
    // younger than a week and, since a clock that went back would otherwise
    // keep a certificate that is not yet valid, starting at most an hour
    // after `now`. A clock before 1970 (`now` 0) keeps any certificate.
    bool reusable(std::uint64_t now) const;

    // Seconds since minting; 0 when `minted` lies ahead.
    std::uint64_t minted_ago(std::uint64_t now) const { return now > minted ? now - minted : 0; }

    // Compact JSON {"cert","key","minted"}, the form the vault keeps.
    std::string to_json() const;
    // Every key required, each once; others ignored.
    static Result<KeptCert> from_json(std::string_view text);
};

// 43 characters: unpadded base64url of a certificate hash.
std::string hash_text(const net::CertHash& hash);

// "hail/back/v1 <text> <at>".
std::string back_message(std::string_view text, std::uint64_t at);

// A back proof bound to `text` (the hash text of the door it is shown to),
// made at `at` with the kept certificate's key: compact JSON {"at","cert","sig"}.
Result<std::string> prove_back(const KeptCert& kept, std::string_view text, std::uint64_t at);

// The hash text of the certificate a back proof proves, or none when any
// check fails: the JSON, the ±120 s window around `now`, the certificate and
// its ECDSA P-256 signature over the back message for `text`.
std::optional<std::string> back_proved(std::string_view proof, std::string_view text, std::uint64_t now);
inline std::optional<std::string> back_proved(std::string_view proof, std::string_view text) {
    return back_proved(proof, text, now_secs());
}

}  // namespace tarnwick::door
