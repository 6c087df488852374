/*
 * Turns ops into JSON text and signed bytes, checks their signatures and orders competing ops. Op
 * owns its strings while OpRef views them, and the work is done on OpRef, with Op::ref and the Op
 * constructor converting between the two. Verification rebuilds the signed bytes from the op's
 * fields and tries the keys its writer leads to. Members outside the known fields travel as ready
 * JSON text in extra.
 */
#include "store/op.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "store/op_fields.hpp"
#include "substrate/delegation.hpp"
#include "substrate/record_error.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store {
namespace {

// The largest 64-bit number has 20 digits, so the buffer always suffices and the error code can be
// ignored.
void append_decimal(std::string& out, std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out.append(buf, end);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The result points into the argument, which must outlive it.
std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Whether eight bytes are all ASCII above the control characters and
// neither '"' nor '\\', tested together.
bool plain_ascii(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 from each byte sets the high bit of those below it: a tab, 0x09, becomes
    // 0xE9, while 'A', 0x41, becomes 0x21. A borrow can wrongly mark a later byte, but only after
    // a byte that was rightly marked, so the yes or no for all eight is exact.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

}  // namespace

Op::Op(const OpRef& r)
    : seq(r.seq),
      hlc(r.hlc),
      writer(r.writer),
      key(r.key),
      value(owned(r.value)),
      by(r.by),
      oseq(r.oseq),
      sig(owned(r.sig)),
      dlg(owned(r.dlg)),
      extra(r.extra) {}

// The views point into this op and hold only while it lives and its strings stay unchanged.
OpRef Op::ref() const {
    return OpRef{seq, hlc, writer, key, viewed(value), by, oseq, viewed(sig), viewed(dlg), extra};
}

void Op::set_extra(std::string_view name, std::string_view json_text) {
    // A name that is one of the op's own fields is ignored, so extra cannot hold a second "seq" or
    // "key".
    if (field_of(name) != Field::none) return;
    auto members = extra_members(extra);
    // A member set again moves to the end: a, b becomes b, a after setting a.
    std::erase_if(members, [&](const auto& m) { return m.first == name; });
    members.emplace_back(std::string(name), json_text);
    extra = render_extras(members);
}

std::optional<std::string_view> OpRef::extra_member(std::string_view name) const {
    for (const auto& [n, text] : extra_members(extra))
        if (n == name) return text;
    return std::nullopt;
}

// Bytes that need no change are gathered into a run and copied together. For a"b the quote flushes
// a, appends the escape and starts the next run at b, which the last flush writes.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    auto flush = [&](std::size_t upto) { out.append(text.data() + run, upto - run); };
    while (i < text.size()) {
        // Eight plain ASCII bytes at a time: most texts have nothing to
        // escape, and this is where writing a log line spends its time.
        while (i + 8 <= text.size() && plain_ascii(text.data() + i)) i += 8;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t n = utf8_sequence(text, i, cp);
            if (n != 0) {
                i += n;
                continue;
            }
            // A byte that starts no valid UTF-8 sequence becomes U+FFFD, and reading resumes at
            // the very next byte, so the output stays valid UTF-8.
            flush(i);
            out.append("\xEF\xBF\xBD");
            run = ++i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(k_hex[c >> 4]);
                out.push_back(k_hex[c & 0xF]);
        }
        run = ++i;
    }
    flush(i);
    out.push_back('"');
}

// Signer and verifier must build exactly these bytes, so a change of order or separator breaks
// existing signatures. seq, by, oseq, dlg and extra are not part of them. The 32 spare bytes cover
// five line feeds, up to 20 digits and the marker.
std::string OpRef::signed_bytes(std::string_view scope) const {
    std::string out;
    out.reserve(k_op_sign_tag.size() + scope.size() + writer.size() + key.size() + 32 + (value ? value->size() : 0));
    out.append(k_op_sign_tag).push_back('\n');
    out.append(scope).push_back('\n');
    out.append(writer).push_back('\n');
    out.append(key).push_back('\n');
    append_decimal(out, hlc);
    out.push_back('\n');
    if (value) {
        // The marker keeps an empty value, "v", apart from no value, "d".
        out.push_back('v');
        out.append(*value);
    } else {
        out.push_back('d');
    }
    return out;
}

bool OpRef::verify_with(std::string_view scope, const hail::PublicKey& public_key) const {
    if (!sig) return false;
    const auto bytes = base64url_decode(*sig);
    if (!bytes || bytes->size() != 64) return false;
    const std::string message = signed_bytes(scope);
    return public_key.verify(as_bytes(message), *bytes);
}

// Gives the device key only when the delegation reads and vouches for this person at the op's own
// time, taken from hlc and not from the current clock. Each failure gives none, and verify goes on
// to the person's own key.
std::optional<hail::PublicKey> OpRef::vouched_device(std::string_view person) const {
    if (!person.starts_with(hail::k_did_prefix) || !dlg) return std::nullopt;
    auto delegation = hail::SignedDelegation::from_base64url(*dlg);
    if (!delegation) return std::nullopt;
    const std::string_view user = person.substr(hail::k_did_prefix.size());
    if (!hail::person::vouches(*delegation, user, hlc / 1000)) return std::nullopt;
    auto device = hail::record::decode_pk(delegation->delegation.steward);
    if (!device) return std::nullopt;
    return *device;
}

bool OpRef::verify(std::string_view scope) const {
    std::string_view person;
    const std::string_view w = writer;
    if (w.size() > 6 && w.starts_with("member:")) {
        person = w.substr(7);
    } else if (w.starts_with("owner:")) {
        person = w.substr(6);
    } else {
        // Only member and owner writers lead to a key; an op of another writer never verifies.
        return false;
    }
    // Either key will do. A row that carries a delegation is nearly always
    // its device's, so that key is tried first: the person's, tried first,
    // cost each such row a verification that failed.
    if (dlg) {
        if (const auto device = vouched_device(person); device && verify_with(scope, *device)) return true;
    }
    if (person.size() >= hail::k_did_prefix.size() && person.starts_with(hail::k_did_prefix)) {
        const auto own = hail::record::decode_pk(person.substr(hail::k_did_prefix.size()));
        if (own && verify_with(scope, *own)) return true;
    }
    return false;
}

void OpRef::append_json_text(std::string& out) const {
    out.append("{\"seq\":");
    append_decimal(out, seq);
    out.append(",\"hlc\":");
    append_decimal(out, hlc);
    out.append(",\"writer\":");
    append_json_string(out, writer);
    out.append(",\"key\":");
    append_json_string(out, key);
    out.append(",\"value\":");
    // A missing value is written as null, whereas a missing sig or dlg leaves out its member.
    if (value) append_json_string(out, *value);
    else out.append("null");
    out.append(",\"by\":");
    append_json_string(out, by);
    out.append(",\"oseq\":");
    append_decimal(out, oseq);
    if (sig) {
        out.append(",\"sig\":");
        append_json_string(out, *sig);
    }
    if (dlg) {
        out.append(",\"dlg\":");
        append_json_string(out, *dlg);
    }
    // Appended as it is, so extra must be empty or begin with its own comma.
    out.append(extra);
    out.push_back('}');
}

std::string OpRef::to_json_text() const {
    std::string out;
    out.reserve(128 + writer.size() + key.size() + by.size() + (value ? value->size() : 0) + (sig ? sig->size() : 0) +
                (dlg ? dlg->size() : 0) + extra.size());
    append_json_text(out);
    return out;
}

json OpRef::to_json() const {
    json out = json::object();
    // Extras go in first so that the op's own fields overwrite a member of the same name.
    for (const auto& [name, text] : extra_members(extra)) {
        auto parsed = parse_json(text);
        // An extra that does not parse becomes null rather than failing the whole op.
        out[name] = parsed ? std::move(*parsed) : json(nullptr);
    }
    out["seq"] = seq;
    out["hlc"] = hlc;
    out["writer"] = writer;
    out["key"] = key;
    out["value"] = value ? json(*value) : json(nullptr);
    out["by"] = by;
    out["oseq"] = oseq;
    if (sig) out["sig"] = *sig;
    if (dlg) out["dlg"] = *dlg;
    return out;
}

namespace {

// Orders by hlc, then by, then oseq, and gives 0 only when all three are equal. With equal hlc,
// "a" comes before "ab" whatever their oseq. The result depends on the ops alone, not on which
// arrived first.
template <class O>
int winner_order(const O& a, const O& b) {
    if (a.hlc != b.hlc) return a.hlc < b.hlc ? -1 : 1;
    // Strings compare through char_traits<char>, which orders bytes as
    // unsigned values, a proper prefix first.
    const int c = a.by.compare(b.by);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.oseq != b.oseq) return a.oseq < b.oseq ? -1 : 1;
    return 0;
}

}  // namespace

int compare_winner(const OpRef& a, const OpRef& b) { return winner_order(a, b); }

int compare_winner(const Op& a, const Op& b) { return winner_order(a, b); }

}  // namespace tarnwick::store
