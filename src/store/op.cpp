#include "store/op.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "substrate/delegation.hpp"
#include "substrate/record_error.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

#ifndef TARNWICK_NO_SIMDJSON
#include <simdjson.h>
static_assert(tarnwick::store::k_op_read_padding >= simdjson::SIMDJSON_PADDING);
#endif

namespace tarnwick::store {
namespace {

constexpr std::array<std::string_view, 9> k_known = {"seq", "hlc", "writer", "key", "value", "by", "oseq", "sig", "dlg"};

enum Field : unsigned { f_seq, f_hlc, f_writer, f_key, f_value, f_by, f_oseq, f_sig, f_dlg, f_none };

Field field_of(std::string_view name) {
    // Dispatch on length first: this runs for every member of every line.
    switch (name.size()) {
        case 2: return name == "by" ? f_by : f_none;
        case 3:
            if (name == "seq") return f_seq;
            if (name == "hlc") return f_hlc;
            if (name == "key") return f_key;
            if (name == "sig") return f_sig;
            if (name == "dlg") return f_dlg;
            return f_none;
        case 4: return name == "oseq" ? f_oseq : f_none;
        case 5: return name == "value" ? f_value : f_none;
        case 6: return name == "writer" ? f_writer : f_none;
        default: return f_none;
    }
}

// The kinds a member's value can have, as the messages name them; both
// readers classify into these so that their messages agree.
enum class Kind { object, array, string, unsigned_int, negative_int, floating, boolean, null };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::object: return "map";
        case Kind::array: return "sequence";
        case Kind::string: return "string";
        case Kind::unsigned_int: return "integer";
        case Kind::negative_int: return "negative integer";
        case Kind::floating: return "floating point";
        case Kind::boolean: return "boolean";
        case Kind::null: return "null";
    }
    return "value";
}

OpReadError type_error(Kind kind, std::string_view expected) {
    return OpReadError{std::string("invalid type: ") + kind_name(kind) + ", expected " + std::string(expected)};
}

OpReadError duplicate_error(Field f) { return OpReadError{"duplicate field `" + std::string(k_known[f]) + "`"}; }

constexpr std::string_view k_expect_u64 = "u64";
constexpr std::string_view k_expect_text = "a string";
constexpr std::string_view k_expect_optional = "a string or null";
const char* const k_invalid_json = "invalid JSON";
// The fast parser grows past this on its own for longer texts.
constexpr std::size_t k_fast_initial_capacity = 1 << 16;

// Gathers the members as either reader meets them and applies the rules
// that do not depend on the parser: duplicates, required members, extras.
class Builder {
public:
    // Returns false when the member is known and was seen already.
    bool first_time(Field f) {
        const unsigned bit = 1u << f;
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }

    std::expected<Op, OpReadError> finish() {
        for (Field f : {f_seq, f_hlc, f_writer, f_key})
            if (!(seen_ & (1u << f))) return std::unexpected(OpReadError{"missing field `" + std::string(k_known[f]) + "`"});
        return std::move(op);
    }

    Op op;

private:
    unsigned seen_ = 0;
};

// ---- the portable reader, over nlohmann ----

Kind kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::object: return Kind::object;
        case json::value_t::array: return Kind::array;
        case json::value_t::string: return Kind::string;
        case json::value_t::number_unsigned: return Kind::unsigned_int;
        case json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? Kind::negative_int : Kind::unsigned_int;
        case json::value_t::number_float: return Kind::floating;
        case json::value_t::boolean: return Kind::boolean;
        default: return Kind::null;
    }
}

// nlohmann reads 5 as unsigned and -5 as signed; keep that form in extras
// whichever reader made them.
json normalised(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
        return json(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    if (v.is_array()) {
        json out = json::array();
        for (const auto& e : v) out.push_back(normalised(e));
        return out;
    }
    if (v.is_object()) {
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = normalised(it.value());
        return out;
    }
    return v;
}

std::expected<void, OpReadError> member_from_json(Builder& b, std::string_view name, const json& v) {
    const Field f = field_of(name);
    if (f == f_none) {
        b.op.extra[std::string(name)] = normalised(v);
        return {};
    }
    if (!b.first_time(f)) return std::unexpected(duplicate_error(f));
    const Kind kind = kind_of(v);
    switch (f) {
        case f_seq:
        case f_hlc:
        case f_oseq: {
            if (kind != Kind::unsigned_int) return std::unexpected(type_error(kind, k_expect_u64));
            const std::uint64_t n =
                v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
            (f == f_seq ? b.op.seq : f == f_hlc ? b.op.hlc : b.op.oseq) = n;
            return {};
        }
        case f_writer:
        case f_key:
        case f_by:
            if (kind != Kind::string) return std::unexpected(type_error(kind, k_expect_text));
            (f == f_writer ? b.op.writer : f == f_key ? b.op.key : b.op.by) = v.get_ref<const std::string&>();
            return {};
        default: {
            auto& slot = f == f_value ? b.op.value : f == f_sig ? b.op.sig : b.op.dlg;
            if (kind == Kind::null) {
                slot.reset();
                return {};
            }
            if (kind != Kind::string) return std::unexpected(type_error(kind, k_expect_optional));
            slot = v.get_ref<const std::string&>();
            return {};
        }
    }
}

std::expected<Op, OpReadError> read_portable(std::string_view text) {
    // nlohmann stops at a NUL as at the end and recurses on deep nesting;
    // refuse both as the fast reader does.
    if (!json_text_problem(text).empty()) return std::unexpected(OpReadError{k_invalid_json});
    // The object's members are needed in document order, duplicates
    // included, which a parsed nlohmann object no longer has: collect them
    // through the parser's callback at depth 1.
    std::vector<std::pair<std::string, json>> members;
    std::string pending;
    bool top_is_object = false;
    bool first_event = true;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
        using E = json::parse_event_t;
        if (first_event) {
            first_event = false;
            top_is_object = event == E::object_start;
        }
        if (!top_is_object) return true;
        if (depth == 1 && event == E::key) {
            pending = parsed.get<std::string>();
        } else if (depth == 1 && event == E::value) {
            members.emplace_back(std::move(pending), parsed);
        } else if (depth == 1 && (event == E::object_end || event == E::array_end)) {
            members.emplace_back(std::move(pending), parsed);
        }
        return true;
    };
    json whole;
    try {
        whole = json::parse(text.begin(), text.end(), callback, true);
    } catch (const json::exception&) {
        return std::unexpected(OpReadError{k_invalid_json});
    }
    if (!whole.is_object()) return std::unexpected(type_error(kind_of(whole), "struct Op"));
    Builder b;
    for (const auto& [name, value] : members) TRY(member_from_json(b, name, value));
    return b.finish();
}

std::expected<std::vector<Op>, OpReadError> read_portable_list(std::string_view text) {
    if (!json_text_problem(text).empty()) return std::unexpected(OpReadError{k_invalid_json});
    // As for one op, the members of each element object are collected in
    // document order through the parser's callback, one level deeper.
    struct Element {
        bool object = false;
        Kind kind = Kind::null;
        std::vector<std::pair<std::string, json>> members;
    };
    std::vector<Element> elements;
    std::string pending;
    bool top_is_array = false;
    bool first_event = true;
    bool in_object = false;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
        using E = json::parse_event_t;
        if (first_event) {
            first_event = false;
            top_is_array = event == E::array_start;
        }
        if (!top_is_array) return true;
        if (depth == 1 && event == E::object_start) {
            elements.push_back(Element{true, Kind::object, {}});
            in_object = true;
        } else if (depth == 1 && event == E::object_end) {
            in_object = false;
        } else if (depth == 1 && (event == E::value || event == E::array_end)) {
            elements.push_back(Element{false, kind_of(parsed), {}});
        } else if (depth == 2 && in_object && event == E::key) {
            pending = parsed.get<std::string>();
        } else if (depth == 2 && in_object &&
                   (event == E::value || event == E::object_end || event == E::array_end)) {
            elements.back().members.emplace_back(std::move(pending), parsed);
        }
        return true;
    };
    json whole;
    try {
        whole = json::parse(text.begin(), text.end(), callback, true);
    } catch (const json::exception&) {
        return std::unexpected(OpReadError{k_invalid_json});
    }
    if (!whole.is_array()) return std::unexpected(type_error(kind_of(whole), "a sequence"));
    std::vector<Op> out;
    out.reserve(elements.size());
    for (const auto& element : elements) {
        if (!element.object) return std::unexpected(type_error(element.kind, "struct Op"));
        Builder b;
        for (const auto& [name, value] : element.members) TRY(member_from_json(b, name, value));
        out.push_back(TRY(b.finish()));
    }
    return out;
}

// ---- the fast reader, over simdjson's DOM parser ----

#ifndef TARNWICK_NO_SIMDJSON
Kind kind_of(const simdjson::dom::element& v) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
        case T::OBJECT: return Kind::object;
        case T::ARRAY: return Kind::array;
        case T::STRING: return Kind::string;
        case T::UINT64: return Kind::unsigned_int;
        case T::INT64: return v.get_int64().value_unsafe() < 0 ? Kind::negative_int : Kind::unsigned_int;
        case T::DOUBLE: return Kind::floating;
        case T::BOOL: return Kind::boolean;
        default: return Kind::null;
    }
}

json to_nlohmann(const simdjson::dom::element& v) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
        case T::OBJECT: {
            json out = json::object();
            simdjson::dom::object members;
            if (v.get_object().get(members)) return out;
            for (auto field : members) out[std::string(field.key)] = to_nlohmann(field.value);
            return out;
        }
        case T::ARRAY: {
            json out = json::array();
            simdjson::dom::array elements;
            if (v.get_array().get(elements)) return out;
            for (auto e : elements) out.push_back(to_nlohmann(e));
            return out;
        }
        case T::STRING: return json(std::string(v.get_string().value_unsafe()));
        case T::UINT64: return json(v.get_uint64().value_unsafe());
        case T::INT64: {
            const std::int64_t n = v.get_int64().value_unsafe();
            return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
        }
        case T::DOUBLE: return json(v.get_double().value_unsafe());
        case T::BOOL: return json(v.get_bool().value_unsafe());
        default: return json(nullptr);
    }
}

std::expected<Op, OpReadError> op_from_element(const simdjson::dom::element& doc) {
    simdjson::dom::object members;
    if (doc.get_object().get(members)) return std::unexpected(type_error(kind_of(doc), "struct Op"));
    Builder b;
    for (auto member : members) {
        const std::string_view name = member.key;
        const simdjson::dom::element v = member.value;
        const Field f = field_of(name);
        if (f == f_none) {
            b.op.extra[std::string(name)] = to_nlohmann(v);
            continue;
        }
        if (!b.first_time(f)) return std::unexpected(duplicate_error(f));
        const Kind kind = kind_of(v);
        switch (f) {
            case f_seq:
            case f_hlc:
            case f_oseq: {
                if (kind != Kind::unsigned_int) return std::unexpected(type_error(kind, k_expect_u64));
                const std::uint64_t n = v.type() == simdjson::dom::element_type::UINT64
                                            ? v.get_uint64().value_unsafe()
                                            : static_cast<std::uint64_t>(v.get_int64().value_unsafe());
                (f == f_seq ? b.op.seq : f == f_hlc ? b.op.hlc : b.op.oseq) = n;
                break;
            }
            case f_writer:
            case f_key:
            case f_by:
                if (kind != Kind::string) return std::unexpected(type_error(kind, k_expect_text));
                (f == f_writer ? b.op.writer : f == f_key ? b.op.key : b.op.by) = v.get_string().value_unsafe();
                break;
            default: {
                auto& slot = f == f_value ? b.op.value : f == f_sig ? b.op.sig : b.op.dlg;
                if (kind == Kind::null) {
                    slot.reset();
                } else if (kind != Kind::string) {
                    return std::unexpected(type_error(kind, k_expect_optional));
                } else {
                    slot.emplace(v.get_string().value_unsafe());
                }
                break;
            }
        }
    }
    return b.finish();
}

simdjson::dom::parser& fast_parser() {
    // The same nesting bound as the portable reader, so both refuse alike.
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        if (p.allocate(k_fast_initial_capacity, k_max_json_depth) != simdjson::SUCCESS) std::abort();
        return p;
    }();
    return parser;
}

std::expected<Op, OpReadError> read_fast(std::string_view text, bool padded) {
    simdjson::dom::element doc;
    const auto error = fast_parser().parse(text.data(), text.size(), !padded).get(doc);
    // Integers beyond 64 bits are JSON all the same (read as floating
    // point); the fast parser refuses them, so the rare line that holds one
    // goes to the portable reader.
    if (error == simdjson::NUMBER_ERROR) return read_portable(text);
    if (error) return std::unexpected(OpReadError{k_invalid_json});
    return op_from_element(doc);
}

std::expected<std::vector<Op>, OpReadError> read_fast_list(std::string_view text) {
    simdjson::dom::element doc;
    const simdjson::padded_string copy(text);
    const auto error = fast_parser().parse(copy).get(doc);
    if (error == simdjson::NUMBER_ERROR) return read_portable_list(text);
    if (error) return std::unexpected(OpReadError{k_invalid_json});
    simdjson::dom::array elements;
    if (doc.get_array().get(elements)) return std::unexpected(type_error(kind_of(doc), "a sequence"));
    std::vector<Op> out;
    out.reserve(elements.size());
    for (auto element : elements) out.push_back(TRY(op_from_element(element)));
    return out;
}
#endif

void append_decimal(std::string& out, std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out.append(buf, end);
}

bool is_known(std::string_view name) { return field_of(name) != f_none; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    auto flush = [&](std::size_t upto) { out.append(text.data() + run, upto - run); };
    while (i < text.size()) {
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

std::string Op::signed_bytes(std::string_view scope) const {
    std::string out;
    out.reserve(k_op_sign_tag.size() + scope.size() + writer.size() + key.size() + 32 + (value ? value->size() : 0));
    out.append(k_op_sign_tag).push_back('\n');
    out.append(scope).push_back('\n');
    out.append(writer).push_back('\n');
    out.append(key).push_back('\n');
    append_decimal(out, hlc);
    out.push_back('\n');
    if (value) {
        out.push_back('v');
        out.append(*value);
    } else {
        out.push_back('d');
    }
    return out;
}

bool Op::verify_with(std::string_view scope, const hail::PublicKey& public_key) const {
    if (!sig) return false;
    const auto bytes = base64url_decode(*sig);
    if (!bytes || bytes->size() != 64) return false;
    const std::string message = signed_bytes(scope);
    return public_key.verify(as_bytes(message), *bytes);
}

std::optional<hail::PublicKey> Op::vouched_device(std::string_view person) const {
    if (!person.starts_with(hail::k_did_prefix) || !dlg) return std::nullopt;
    auto delegation = hail::SignedDelegation::from_base64url(*dlg);
    if (!delegation) return std::nullopt;
    const std::string_view user = person.substr(hail::k_did_prefix.size());
    if (!hail::person::vouches(*delegation, user, hlc / 1000)) return std::nullopt;
    auto device = hail::record::decode_pk(delegation->delegation.steward);
    if (!device) return std::nullopt;
    return *device;
}

bool Op::verify(std::string_view scope) const {
    std::string_view person;
    const std::string_view w = writer;
    if (w.size() > 6 && w.starts_with("member:")) {
        person = w.substr(7);
    } else if (w.starts_with("owner:")) {
        person = w.substr(6);
    } else {
        return false;
    }
    if (person.size() >= hail::k_did_prefix.size() && person.starts_with(hail::k_did_prefix)) {
        const auto own = hail::record::decode_pk(person.substr(hail::k_did_prefix.size()));
        if (own && verify_with(scope, *own)) return true;
    }
    const auto device = vouched_device(person);
    return device && verify_with(scope, *device);
}

void Op::append_json_text(std::string& out) const {
    out.append("{\"seq\":");
    append_decimal(out, seq);
    out.append(",\"hlc\":");
    append_decimal(out, hlc);
    out.append(",\"writer\":");
    append_json_string(out, writer);
    out.append(",\"key\":");
    append_json_string(out, key);
    out.append(",\"value\":");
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
    for (const auto& [name, v] : extra) {
        // A member named like a field of its own would make the line
        // unreadable (a duplicate); such an extra can only come from code,
        // never from reading, and is not written.
        if (is_known(name)) continue;
        out.push_back(',');
        append_json_string(out, name);
        out.push_back(':');
        out.append(to_compact(v));
    }
    out.push_back('}');
}

std::string Op::to_json_text() const {
    std::string out;
    out.reserve(128 + writer.size() + key.size() + by.size() + (value ? value->size() : 0) + (sig ? sig->size() : 0) +
                (dlg ? dlg->size() : 0));
    append_json_text(out);
    return out;
}

json Op::to_json() const {
    json out = json::object();
    for (const auto& [name, v] : extra)
        if (!is_known(name)) out[name] = v;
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

int compare_winner(const Op& a, const Op& b) {
    if (a.hlc != b.hlc) return a.hlc < b.hlc ? -1 : 1;
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, a proper prefix first.
    const int c = a.by.compare(b.by);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.oseq != b.oseq) return a.oseq < b.oseq ? -1 : 1;
    return 0;
}

std::expected<Op, OpReadError> op_from_json(const json& value) {
    if (!value.is_object()) return std::unexpected(type_error(kind_of(value), "struct Op"));
    Builder b;
    for (auto it = value.begin(); it != value.end(); ++it) TRY(member_from_json(b, it.key(), it.value()));
    return b.finish();
}

std::expected<Op, OpReadError> read_op_with(OpReader reader, std::string_view text) {
#ifndef TARNWICK_NO_SIMDJSON
    if (reader == OpReader::fast) return read_fast(text, false);
#else
    (void)reader;
#endif
    return read_portable(text);
}

std::expected<std::vector<Op>, OpReadError> read_op_list_with(OpReader reader, std::string_view text) {
#ifndef TARNWICK_NO_SIMDJSON
    if (reader == OpReader::fast) return read_fast_list(text);
#else
    (void)reader;
#endif
    return read_portable_list(text);
}

std::expected<std::vector<Op>, OpReadError> read_op_list(std::string_view text) {
#ifndef TARNWICK_NO_SIMDJSON
    return read_fast_list(text);
#else
    return read_portable_list(text);
#endif
}

std::expected<Op, OpReadError> read_op(std::string_view text, bool padded) {
#ifndef TARNWICK_NO_SIMDJSON
    return read_fast(text, padded);
#else
    (void)padded;
    return read_portable(text);
#endif
}

}  // namespace tarnwick::store
