#pragma once
// The person's public record at the address of their user key: a small
// did:dht document naming the key and up to two mailboxes, and one head line
// with what the person shows publicly. Never sealed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "substrate/card.hpp"
#include "substrate/dns.hpp"
#include "substrate/keys.hpp"
#include "substrate/record_error.hpp"
#include "substrate/signed_packet.hpp"

namespace tarnwick::hail {

inline constexpr std::string_view k_person_record_format = "1";
inline constexpr std::size_t k_person_max_mailboxes = 2;
inline constexpr std::size_t k_person_mailbox_bytes = 24;
inline constexpr std::size_t k_person_name_bytes = 48;
inline constexpr std::size_t k_person_location_bytes = 48;
inline constexpr std::size_t k_person_about_bytes = 100;
inline constexpr std::size_t k_person_face_text_bytes = 32;

struct PersonRecord {
    std::string user_pk;  // set from the signing key when signing
    std::uint64_t seq = 0;
    std::uint64_t published_at = 0;
    std::string name;
    std::string location;
    std::string about;
    Face face;  // not published when its style is 0
    std::vector<std::string> mailboxes;
    std::optional<std::string> profile;

    // The TXT records, without applying the caps.
    std::vector<TxtRecord> to_records(const PublicKey& user_key) const;
    // The head line of _hail.<address>.
    std::string head_line() const;
    static RecordResult<SignedPacket> sign(PersonRecord record, const SigningKey& user_key);

    bool operator==(const PersonRecord&) const = default;
};

}  // namespace tarnwick::hail
