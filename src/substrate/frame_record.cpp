/*
 * Turns a space record into TXT records inside one signed packet and reads such a packet back.
 * Writing goes through finish, which takes the address from the signing key, has hail_lines build
 * the text, and then either gives each line a TXT record of its own or joins and seals the lines
 * into one value. Reading goes through SignedPacket::open, which picks the sealed or the plain
 * path by whether the head value has an e field. Both paths rebuild the same list of lines and end
 * in from_hail_lines, so one parser holds the rules for both forms.
 */
#include "substrate/frame_record.hpp"

#include <algorithm>

#include "substrate/packet.hpp"
#include "substrate/record_line.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

TxtRecord txt(std::string name, std::string_view value) {
    return TxtRecord{std::move(name), dns::k_ttl, to_bytes(value)};
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Undoes joined_lines. Empty text gives one empty line and a break at the end gives an empty last
// line, so "a\n" reads as "a" and "". The result therefore has at least one line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

RecordResult<FrameRecord> open_sealed(const SignedPacket& packet, const record::Fields& head,
                                      const CapabilityKey* capability) {
    if (capability == nullptr) return std::unexpected(RecordError(RecordError::Sealed));
    // The field is read without a test because open calls this function only after it has found e
    // in the same head.
    const auto sealed = base64url_decode(*record::field(head, "e"));
    if (!sealed) return std::unexpected(RecordError::bad_field("e"));
    // The packet's address goes in where to_sealed_records gave seal the record's frame_pk. finish
    // puts one and the same string in both places, so the two sides agree.
    const Bytes plain = TRY(capability->open(*sealed, as_bytes(packet.address)));
    // Bad UTF-8 in the opened text refuses the record here, while the plain path replaces the bad
    // runs and reads on.
    if (!utf8_valid(as_text(plain))) return std::unexpected(RecordError::bad_field("e"));
    return FrameRecord::from_hail_lines(packet.address, packet.seq, split_lines(as_text(plain)));
}

RecordResult<FrameRecord> open_plain(const SignedPacket& packet, const std::string& head_text) {
    // hail_value has already run on this packet and refused a body shorter than the header, so the
    // subspan stays in range.
    const std::vector<TxtRecord> records = TRY(dns::decode(ByteView(packet.body).subspan(packet::k_header)));
    const std::string tail = "._hail." + packet.address;
    std::vector<std::pair<std::uint64_t, std::string>> executors;
    for (const auto& r : records) {
        const std::string_view name = r.name;
        // The length test keeps "_x" and the tail from overlapping and the length passed to substr
        // from wrapping below zero. "_x12._hail.<address>" leaves "12" as the number.
        if (name.size() < 2 + tail.size() || !name.starts_with("_x") || !name.ends_with(tail)) continue;
        const auto index = record::read_unsigned(name.substr(2, name.size() - 2 - tail.size()), UINT64_MAX);
        // A name whose number does not read is passed over and does not fail the record.
        if (!index) continue;
        executors.emplace_back(*index, utf8_replace_bad_runs(as_text(r.value)));
    }
    // Records may arrive in any order. Sorting by the number puts _x10 after _x9, which sorting by
    // name would not. Gaps do no harm, and two records with the same number are both kept, ordered
    // by their text.
    std::sort(executors.begin(), executors.end());
    std::vector<std::string> lines{head_text};
    for (auto& [index, text] : executors) lines.push_back(std::move(text));
    return FrameRecord::from_hail_lines(packet.address, packet.seq, lines);
}

}  // namespace

std::vector<std::string> FrameRecord::hail_lines() const {
    std::string head = "v=" + std::string(k_record_version) + ";t=" + std::to_string(published_at) +
                       ";o=" + (open ? "1" : "0");
    // An empty hash is left out just as an absent one is, so it reads back as none. The hours
    // field is written even when empty.
    if (manifest_hash && !manifest_hash->empty()) head += ";m=" + record::esc(*manifest_hash);
    head += ";h=" + record::esc(hours);
    std::vector<std::string> lines{std::move(head)};
    for (const auto& e : executors) lines.push_back(e.to_line());
    // A line holds no line break: the sealed form joins the lines with one,
    // so a break inside a value (the owner's hours text, a relay URL read
    // from someone's record) would add lines there, even executors.
    for (auto& line : lines) std::replace(line.begin(), line.end(), '\n', ' ');
    return lines;
}

std::vector<TxtRecord> FrameRecord::did_records(const PublicKey& key) const {
    return {txt("_did." + frame_pk, "v=0;vm=k0"),
            txt("_k0._did." + frame_pk, "t=0;k=" + base64url_encode(key.bytes()))};
}

std::vector<TxtRecord> FrameRecord::to_records(const PublicKey& key) const {
    std::vector<TxtRecord> out = did_records(key);
    const std::vector<std::string> lines = hail_lines();
    out.push_back(txt("_hail." + frame_pk, lines[0]));
    // Numbers start at 0 behind the head line, so lines[1] goes out as _x0. open_plain needs these
    // numbers to restore the executors' order.
    for (std::size_t i = 1; i < lines.size(); ++i)
        out.push_back(txt("_x" + std::to_string(i - 1) + "._hail." + frame_pk, lines[i]));
    return out;
}

RecordResult<std::vector<TxtRecord>> FrameRecord::to_sealed_records(const PublicKey& key,
                                                                    const CapabilityKey& capability) const {
    // The whole plain text, head line included, goes under the seal. Outside it stand only the did
    // records, the version and e, so neither the hours nor the number of executors shows in the
    // records.
    const std::string plain = joined_lines(hail_lines());
    const Bytes sealed = TRY(capability.seal(as_bytes(plain), as_bytes(frame_pk)));
    std::vector<TxtRecord> out = did_records(key);
    out.push_back(txt("_hail." + frame_pk, "v=" + std::string(k_record_version) + ";e=" + base64url_encode(sealed)));
    return out;
}

RecordResult<SignedPacket> FrameRecord::finish(FrameRecord record, const SigningKey& key,
                                               const CapabilityKey* capability) {
    // The record is taken by value because its address is overwritten here: whatever frame_pk the
    // caller had set, the packet names the key that signs it. This must come before the records
    // are built, since their names contain the address.
    record.frame_pk = record::encode_pk(key.public_key());
    const std::vector<TxtRecord> records = capability ? TRY(record.to_sealed_records(key.public_key(), *capability))
                                                      : record.to_records(key.public_key());
    const Bytes message = TRY(dns::encode(records));
    Bytes body = TRY(packet::sign(key, record.seq, message));
    return SignedPacket{std::move(record.frame_pk), std::move(body), record.seq};
}

RecordResult<FrameRecord> FrameRecord::from_hail_lines(std::string_view address, std::uint64_t seq,
                                                       const std::vector<std::string>& lines) {
    if (lines.empty()) return std::unexpected(RecordError(RecordError::NoHailRecord));
    const record::Fields head = record::parse_fields(lines[0]);
    const auto v = record::field(head, "v");
    if (!v) return std::unexpected(RecordError::bad_field("v"));
    // The version is compared before the other fields are read, so a record of another version is
    // refused for its version and not for a field it writes differently. One that does not read as
    // a number is reported as version 0.
    if (*v != k_record_version) {
        const auto read = record::read_unsigned(*v, 255);
        return std::unexpected(RecordError::bad_version(static_cast<std::uint8_t>(read.value_or(0))));
    }
    FrameRecord r;
    r.frame_pk = address;
    r.seq = seq;
    // A missing t leaves the time at 0, but one that is present and unreadable refuses the record.
    if (auto t = record::field(head, "t")) {
        const auto value = record::read_unsigned(*t, UINT64_MAX);
        if (!value) return std::unexpected(RecordError::bad_field("t"));
        r.published_at = *value;
    }
    // Without an o field the door reads as closed. Values other than "0" and "1" are refused.
    if (auto o = record::field(head, "o")) {
        if (*o != "0" && *o != "1") return std::unexpected(RecordError::bad_field("o"));
        r.open = *o == "1";
    }
    r.manifest_hash = record::field(head, "m");
    r.hours = record::field(head, "h").value_or("");
    // One executor line that does not parse refuses the whole record.
    for (std::size_t i = 1; i < lines.size(); ++i) r.executors.push_back(TRY(Executor::from_line(lines[i])));
    return r;
}

RecordResult<SignedPacket> SignedPacket::from_relay(std::string_view address, ByteView body) {
    const PublicKey key = TRY(record::decode_pk(address));
    // The key comes from the address itself, so a body signed by another key fails here. The
    // sequence number is the one verify returns.
    const auto verified = TRY(packet::verify(key, body));
    return SignedPacket{std::string(address), Bytes(body.begin(), body.end()), verified.first};
}

RecordResult<std::string> SignedPacket::hail_value() const {
    if (body.size() < packet::k_header) return std::unexpected(RecordError(PacketError{PacketError::Truncated}));
    const std::vector<TxtRecord> records = TRY(dns::decode(ByteView(body).subspan(packet::k_header)));
    const std::string name = "_hail." + address;
    // If several records carry the name, the first one is used.
    for (const auto& r : records)
        if (r.name == name) return utf8_replace_bad_runs(as_text(r.value));
    return std::unexpected(RecordError(RecordError::NoHailRecord));
}

RecordResult<FrameRecord> SignedPacket::open(const CapabilityKey* capability) const {
    const std::string head_text = TRY(hail_value());
    const record::Fields head = record::parse_fields(head_text);
    if (record::field(head, "e")) return open_sealed(*this, head, capability);
    // A caller who brings a capability key expects a sealed record, so a plain one is an error and
    // is not quietly read.
    if (capability != nullptr) return std::unexpected(RecordError(RecordError::NotSealed));
    return open_plain(*this, head_text);
}

}  // namespace tarnwick::hail
