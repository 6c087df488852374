/*
 * Turns a list of TXT records into one DNS response message and back. Encoding writes a fixed
 * header, then the records in order, while one map of name endings shared by the whole message
 * lets later names point back to earlier ones. Decoding walks the message with a single position:
 * read_name returns where the record goes on, and the length field gives where the next one
 * starts. The reader checks bounds before it reads, because get16 does not.
 */
#include "substrate/dns.hpp"

#include <map>
#include <string_view>

#include "substrate/text.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail::dns {
namespace {

constexpr std::uint16_t k_type_txt = 16;
constexpr std::uint16_t k_class_in = 1;
// A compression pointer has 14 bits for its offset, so an ending that starts at or beyond this
// position is not remembered as a target.
constexpr std::size_t k_max_offset = 0x3FFF;

// Writes the low 16 bits, high byte first, and drops anything above them; callers must pass a
// value that fits.
void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xffff);
}

// The caller must have made sure that at + 1 lies inside the message.
std::size_t get16(ByteView m, std::size_t at) { return (std::size_t{m[at]} << 8) | m[at + 1]; }

// Writes labels until the remaining ending is one already in the message, then closes with a
// pointer to it. If "x.example" starts at offset 12, "example" is known at 14, so "y.example"
// becomes the label "y" followed by the bytes C0 0E. Names are lowered first, so endings that
// differ in ASCII case share one target.
std::expected<void, DnsError> write_name(Bytes& out, std::string_view raw, std::map<std::string, std::size_t>& known) {
    while (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
    const std::string name = ascii_lower(raw);
    if (name.size() > k_max_name) return std::unexpected(DnsError{DnsError::BadName});
    if (name.empty()) {
        out.push_back(0);
        return {};
    }
    std::size_t start = 0;
    while (true) {
        const std::string suffix = name.substr(start);
        if (auto it = known.find(suffix); it != known.end()) {
            put16(out, 0xC000 | it->second);
            return {};
        }
        // Recorded before the label is written, so the offset is that of the length byte, where a
        // reader following the pointer must land.
        if (out.size() < k_max_offset) known.emplace(suffix, out.size());
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string::npos ? name.size() : dot;
        const std::size_t length = end - start;
        // An empty label, as in "a..b", must be refused: its zero length byte would end the name
        // early for a reader.
        if (length == 0 || length > k_max_label) return std::unexpected(DnsError{DnsError::BadName});
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    return {};
}

}  // namespace

std::expected<Bytes, DnsError> encode(const std::vector<TxtRecord>& records) {
    Bytes out;
    put16(out, 0);       // ID
    put16(out, 0x8400);  // response, authoritative
    put16(out, 0);       // QDCOUNT
    // A record takes at least 12 bytes, so a message within the size cap holds far fewer than
    // 65536 and the mask never trims a count that is returned.
    put16(out, records.size() & 0xffff);
    put16(out, 0);
    put16(out, 0);
    std::map<std::string, std::size_t> known;
    // Past the cap the message is refused, but a bad name further on is
    // still the error reported; values are no longer copied by then.
    bool over = false;
    for (const auto& record : records) {
        if (auto written = write_name(out, record.name, known); !written) return std::unexpected(written.error());
        put16(out, k_type_txt);
        put16(out, k_class_in);
        put32(out, record.ttl);
        // The size of the value plus one length byte for each piece of up to 255 bytes: 300 bytes
        // give pieces of 255 and 45, so 302. An empty value still takes one zero byte, as TXT data
        // holds at least one string.
        const std::size_t rdata = record.value.empty() ? 1 : record.value.size() + (record.value.size() + 254) / 255;
        if (over || out.size() + 2 + rdata > k_max_message) {
            over = true;
            continue;
        }
        put16(out, rdata);
        if (record.value.empty()) out.push_back(0);
        for (std::size_t at = 0; at < record.value.size(); at += 255) {
            const std::size_t piece = std::min<std::size_t>(255, record.value.size() - at);
            out.push_back(static_cast<std::uint8_t>(piece));
            out.insert(out.end(), record.value.begin() + static_cast<std::ptrdiff_t>(at),
                       record.value.begin() + static_cast<std::ptrdiff_t>(at + piece));
        }
    }
    if (over || out.size() > k_max_message) return std::unexpected(DnsError{DnsError::TooLong});
    return out;
}

// Once a pointer is followed, reading continues elsewhere, so `after` is fixed at the first
// pointer and later ones leave it alone. The root name comes back as an empty string.
std::expected<std::pair<std::string, std::size_t>, DnsError> read_name(ByteView m, std::size_t pos) {
    std::string name;
    std::size_t after = 0;
    int pointers = 0;
    int labels = 0;
    while (true) {
        if (pos >= m.size()) return std::unexpected(DnsError{DnsError::Truncated});
        const std::uint8_t b = m[pos];
        if (b == 0) {
            if (pointers == 0) after = pos + 1;
            return std::pair{std::move(name), after};
        }
        if (b >= 0xC0) {
            if (pos + 1 >= m.size()) return std::unexpected(DnsError{DnsError::Truncated});
            const std::size_t target = (std::size_t{b & 0x3Fu} << 8) | m[pos + 1];
            // Pointing backwards does not by itself end the loop: a label at 12 followed by a
            // pointer to 12 would repeat for ever. The count of pointers stops that.
            if (target >= pos || ++pointers > k_max_pointers) return std::unexpected(DnsError{DnsError::BadPointer});
            if (pointers == 1) after = pos + 2;
            pos = target;
            continue;
        }
        // Lengths from 0x40 to 0xBF are neither a plain label nor a pointer. Refusing them also
        // holds labels to 63 bytes.
        if (b >= 0x40) return std::unexpected(DnsError{DnsError::BadName});
        if (pos + 1 + b > m.size()) return std::unexpected(DnsError{DnsError::Truncated});
        if (labels++ > 0) name += '.';
        name += ascii_lower(utf8_replace_bad_runs(as_text(m.subspan(pos + 1, b))));
        pos += 1 + b;
        if (pos >= m.size()) return std::unexpected(DnsError{DnsError::Truncated});
    }
}

// Questions are stepped over, each a name plus 4 bytes of type and class. Bytes after the last
// counted answer are not looked at.
std::expected<std::vector<TxtRecord>, DnsError> decode(ByteView m) {
    if (m.size() < 12) return std::unexpected(DnsError{DnsError::Truncated});
    const std::size_t questions = get16(m, 4);
    const std::size_t answers = get16(m, 6);
    std::size_t pos = 12;
    for (std::size_t i = 0; i < questions; ++i) {
        auto [name, after] = TRY(read_name(m, pos));
        if (after + 4 > m.size()) return std::unexpected(DnsError{DnsError::Truncated});
        pos = after + 4;
    }
    std::vector<TxtRecord> out;
    for (std::size_t i = 0; i < answers; ++i) {
        auto [name, after] = TRY(read_name(m, pos));
        // The 10 bytes after the name are type 2, class 2, TTL 4 and length 2, which gives the
        // offsets 0, 4 and 8 read below.
        if (after + 10 > m.size()) return std::unexpected(DnsError{DnsError::Truncated});
        const std::size_t type = get16(m, after);
        const std::uint32_t ttl = static_cast<std::uint32_t>((get16(m, after + 4) << 16) | get16(m, after + 6));
        const std::size_t length = get16(m, after + 8);
        const std::size_t start = after + 10;
        const std::size_t end = start + length;
        if (end > m.size()) return std::unexpected(DnsError{DnsError::Truncated});
        // Moved on before the type is tested, so that a skipped answer still leaves the position
        // at the next one.
        pos = end;
        if (type != k_type_txt) continue;
        TxtRecord record{std::move(name), ttl, {}};
        for (std::size_t p = start; p < end;) {
            const std::size_t n = m[p++];
            // The bound is the end of this record's data, not of the message, so a string cannot
            // run into the next record.
            if (p + n > end) return std::unexpected(DnsError{DnsError::Truncated});
            record.value.insert(record.value.end(), m.begin() + static_cast<std::ptrdiff_t>(p),
                                m.begin() + static_cast<std::ptrdiff_t>(p + n));
            p += n;
        }
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace tarnwick::hail::dns
