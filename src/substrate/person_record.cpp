/*
 * Turns a person's public record into a signed packet of TXT records and reads it back.
 * PersonRecord::sign checks the caps, sets the address, then encodes what to_records lists and
 * signs it; SignedPacket::open_person decodes the value and finds each record by its name. Writer
 * and reader share the record names and field letters, so they must change together.
 */
#include "substrate/person_record.hpp"

#include <algorithm>

#include "substrate/packet.hpp"
#include "substrate/record_line.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

TxtRecord person_txt(std::string name, std::string_view value) { return TxtRecord{std::move(name), dns::k_ttl, to_bytes(value)}; }

// The first record with exactly this name, in message order.
const TxtRecord* first_named(const std::vector<TxtRecord>& records, const std::string& name) {
    for (const auto& r : records)
        if (r.name == name) return &r;
    return nullptr;
}

// "200,7,3,a,b" gives hue 200, seed 7, style 3 and the text "a,b". "200,7,3" is accepted without a
// text, but "200,7" is refused because the style is missing.
RecordResult<Face> read_face(const std::string& value) {
    // Three numbers, then the text, which may itself hold ",".
    std::uint64_t numbers[3] = {};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = value.find(',', at);
        const std::string_view piece = std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto n = record::read_unsigned(piece, 0xFFFF);
        if (!n) return std::unexpected(RecordError::bad_field("av"));
        numbers[i] = *n;
        at = comma == std::string::npos ? std::string::npos : comma + 1;
        if (at == std::string::npos && i < 2) return std::unexpected(RecordError::bad_field("av"));
    }
    Face face;
    face.hue = static_cast<std::uint16_t>(numbers[0]);
    face.seed = static_cast<std::uint16_t>(numbers[1]);
    // The style is read with the same 16-bit limit as the others but stored in 8 bits, so it is
    // capped: 300 becomes 255, where a bare cast would give 44.
    face.style = static_cast<std::uint8_t>(std::min<std::uint64_t>(numbers[2], 255));
    if (at != std::string::npos) face.text = value.substr(at);
    return face;
}

}  // namespace

// p and t are always written and empty fields are left out, so a record with nothing else set and
// time 1700 is just "p=1;t=1700". The face text goes last within av because it may hold commas.
std::string PersonRecord::head_line() const {
    std::string line = "p=" + std::string(k_person_record_format) + ";t=" + std::to_string(published_at);
    if (!name.empty()) line += ";n=" + record::esc(name);
    if (!location.empty()) line += ";l=" + record::esc(location);
    if (!about.empty()) line += ";a=" + record::esc(about);
    if (face.style != 0)
        line += ";av=" + std::to_string(face.hue) + "," + std::to_string(face.seed) + "," +
                std::to_string(face.style) + "," + record::esc(face.text);
    // An empty profile is written like an absent one, so it reads back as no profile.
    if (profile && !profile->empty()) line += ";f=" + record::esc(*profile);
    return line;
}

// user_pk must already be set, since it is part of each record name. Two mailboxes give _k0, _s0,
// _s1, the _did document with svc=s0,s1 and the _hail head line, in that order.
std::vector<TxtRecord> PersonRecord::to_records(const PublicKey& user_key) const {
    std::vector<TxtRecord> out;
    out.push_back(person_txt("_k0._did." + user_pk, "t=0;k=" + base64url_encode(user_key.bytes())));
    std::string services;
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
        const std::string index = std::to_string(i);
        out.push_back(person_txt("_s" + index + "._did." + user_pk, "id=m" + index + ";t=Mailbox;se=" + record::esc(mailboxes[i])));
        services += (i == 0 ? "s" : ",s") + index;
    }
    std::string document = "v=0;vm=k0;auth=k0";
    if (!mailboxes.empty()) document += ";svc=" + services;
    out.push_back(person_txt("_did." + user_pk, document));
    out.push_back(person_txt("_hail." + user_pk, head_line()));
    return out;
}

// Takes the record by value because it fills in user_pk. The caps count bytes, not characters: a
// name of 25 two-byte letters is 50 bytes and is refused. The profile has no cap of its own and is
// bounded by the packet's 1000-byte value limit, which can also fail a record that passes the
// checks here.
RecordResult<SignedPacket> PersonRecord::sign(PersonRecord record, const SigningKey& user_key) {
    if (record.mailboxes.size() > k_person_max_mailboxes) return std::unexpected(RecordError::too_long("mailboxes"));
    for (const auto& mailbox : record.mailboxes)
        if (mailbox.size() > k_person_mailbox_bytes) return std::unexpected(RecordError::too_long("mailbox"));
    if (record.name.size() > k_person_name_bytes) return std::unexpected(RecordError::too_long("name"));
    if (record.location.size() > k_person_location_bytes) return std::unexpected(RecordError::too_long("location"));
    if (record.about.size() > k_person_about_bytes) return std::unexpected(RecordError::too_long("about"));
    if (record.face.text.size() > k_person_face_text_bytes) return std::unexpected(RecordError::too_long("face"));

    // Replaces whatever the caller set, so the record names match the signing key; to_records
    // below depends on it.
    record.user_pk = record::encode_pk(user_key.public_key());
    const Bytes message = TRY(dns::encode(record.to_records(user_key.public_key())));
    Bytes body = TRY(packet::sign(user_key, record.seq, message));
    return SignedPacket{record.user_pk, std::move(body), record.seq};
}

RecordResult<PersonRecord> SignedPacket::open_person() const {
    // Taking a subspan past the end of a shorter body would be undefined behaviour.
    if (body.size() < packet::k_header) return std::unexpected(RecordError(PacketError{PacketError::Truncated}));
    const std::vector<TxtRecord> records = TRY(dns::decode(ByteView(body).subspan(packet::k_header)));

    const TxtRecord* head = first_named(records, "_hail." + address);
    if (head == nullptr) return std::unexpected(RecordError(RecordError::NoHailRecord));
    const auto fields = record::parse_fields(utf8_replace_bad_runs(as_text(head->value)));
    // A head line without p also differs from the expected format and is refused here.
    if (record::field(fields, "p") != k_person_record_format) return std::unexpected(RecordError::bad_version(0));

    PersonRecord out;
    // Mailboxes are read from _s0 upwards until the first gap, without consulting svc: _s1 without
    // _s0 is ignored. A line lacking se still adds an empty entry, so later mailboxes keep their
    // index.
    for (std::size_t i = 0; i < k_person_max_mailboxes; ++i) {
        const TxtRecord* line = first_named(records, "_s" + std::to_string(i) + "._did." + address);
        if (line == nullptr) break;
        out.mailboxes.push_back(record::field(record::parse_fields(utf8_replace_bad_runs(as_text(line->value))), "se").value_or(""));
    }
    if (const auto av = record::field(fields, "av")) out.face = TRY(read_face(*av));
    // A missing time leaves 0, but one that is present and unreadable refuses the whole record.
    if (const auto t = record::field(fields, "t")) {
        const auto published = record::read_unsigned(*t, ~std::uint64_t{0});
        if (!published) return std::unexpected(RecordError::bad_field("t"));
        out.published_at = *published;
    }
    out.name = record::field(fields, "n").value_or("");
    out.location = record::field(fields, "l").value_or("");
    out.about = record::field(fields, "a").value_or("");
    out.profile = record::field(fields, "f");
    // Address and sequence number come from the packet, not from the head line, which carries
    // neither.
    out.user_pk = address;
    out.seq = seq;
    return out;
}

}  // namespace tarnwick::hail
