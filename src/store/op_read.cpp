// The two op readers: the fast one over simdjson's DOM parser, which every
// caller uses, and the portable one over nlohmann, which the tests and fuzz
// targets hold it against. Both classify each member and hand it to the
// same FieldRules, so they cannot drift apart.

#include <simdjson.h>

#include <cstdlib>

#include "store/op.hpp"
#include "store/op_fields.hpp"

static_assert(tarnwick::store::k_op_read_padding >= simdjson::SIMDJSON_PADDING);

namespace tarnwick::store {
namespace {

// The fast parser grows past this on its own for longer texts. Each thread
// that reads keeps one, and a parser holds about fourteen times its
// capacity: at 64 KiB, the door's pool of threads held 30 MiB of them.
constexpr std::size_t k_fast_initial_capacity = 1 << 12;

// Where a reader keeps the texts of the op it gave last.
struct Scratch {
    std::string extras;
    Op fallback;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The raw text of member `index` of `object`, found once per object and
// only when some member needs it.
class RawMembers {
public:
    explicit RawMembers(std::string_view object) : object_(object) {}
    std::expected<std::string_view, OpReadError> at(std::size_t index) {
        if (!scanned_) {
            texts_ = member_texts(object_);
            scanned_ = true;
        }
        if (index >= texts_.size()) return std::unexpected(OpReadError{k_invalid_json});
        return texts_[index];
    }

private:
    std::string_view object_;
    std::vector<std::string_view> texts_;
    bool scanned_ = false;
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

using Members = std::vector<std::pair<std::string, json>>;

std::expected<Op, OpReadError> op_of_members(const Members& members, std::string_view object_text) {
    FieldRules rules;
    RawMembers raw(object_text);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& [name, v] = members[i];
        const Field f = field_of(name);
        if (f == Field::none) {
            rules.extra(name, TRY(raw.at(i)));
            continue;
        }
        const Kind kind = kind_of(v);
        const std::uint64_t n = kind != Kind::unsigned_int ? 0
                                : v.is_number_unsigned()   ? v.get<std::uint64_t>()
                                                           : static_cast<std::uint64_t>(v.get<std::int64_t>());
        const std::string_view text = kind == Kind::string ? std::string_view(v.get_ref<const std::string&>()) : "";
        TRY(rules.known(f, kind, n, text));
    }
    std::string extras;
    return Op(TRY(rules.finish(extras)));
}

std::expected<Op, OpReadError> read_portable(std::string_view text) {
    // nlohmann stops at a NUL as at the end and recurses on deep nesting;
    // refuse both as the fast reader does.
    if (!json_text_problem(text).empty()) return std::unexpected(OpReadError{k_invalid_json});
    // The object's members are needed in document order, duplicates
    // included, which a parsed nlohmann object no longer has: collect them
    // through the parser's callback at depth 1.
    Members members;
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
        } else if (depth == 1 && (event == E::value || event == E::object_end || event == E::array_end)) {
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
    return op_of_members(members, text);
}

std::expected<std::vector<Op>, OpReadError> read_portable_list(std::string_view text) {
    if (!json_text_problem(text).empty()) return std::unexpected(OpReadError{k_invalid_json});
    // As for one op, the members of each element object are collected in
    // document order through the parser's callback, one level deeper.
    struct Element {
        bool object = false;
        Kind kind = Kind::null;
        Members members;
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
    const std::vector<std::string_view> element_text = element_texts(text);
    if (element_text.size() != elements.size()) return std::unexpected(OpReadError{k_invalid_json});
    std::vector<Op> out;
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i].object) return std::unexpected(type_error(elements[i].kind, "struct Op"));
        out.push_back(TRY(op_of_members(elements[i].members, element_text[i])));
    }
    return out;
}

// ---- the fast reader, over simdjson's DOM parser ----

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

// The op of a parsed object whose text is `object_text`; its texts point
// into the parser and `extras`.
std::expected<OpRef, OpReadError> op_from_element(const simdjson::dom::element& doc, std::string_view object_text,
                                                  std::string& extras) {
    simdjson::dom::object members;
    if (doc.get_object().get(members)) return std::unexpected(type_error(kind_of(doc), "struct Op"));
    FieldRules rules;
    RawMembers raw(object_text);
    std::size_t index = 0;
    for (auto member : members) {
        const std::string_view name = member.key;
        const simdjson::dom::element v = member.value;
        const Field f = field_of(name);
        if (f == Field::none) {
            rules.extra(std::string(name), TRY(raw.at(index++)));
            continue;
        }
        ++index;
        const Kind kind = kind_of(v);
        std::uint64_t n = 0;
        std::string_view text;
        if (kind == Kind::unsigned_int)
            n = v.type() == simdjson::dom::element_type::UINT64 ? v.get_uint64().value_unsafe()
                                                                : static_cast<std::uint64_t>(v.get_int64().value_unsafe());
        else if (kind == Kind::string)
            text = v.get_string().value_unsafe();
        TRY(rules.known(f, kind, n, text));
    }
    return rules.finish(extras);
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

std::expected<OpRef, OpReadError> read_fast(std::string_view text, bool padded) {
    simdjson::dom::element doc;
    const auto error = fast_parser().parse(text.data(), text.size(), !padded).get(doc);
    // Integers beyond 64 bits are JSON all the same (read as floating
    // point); the fast parser refuses them, so the rare line that holds one
    // goes to the portable reader.
    if (error == simdjson::NUMBER_ERROR) {
        Scratch& s = scratch();
        s.fallback = TRY(read_portable(text));
        return s.fallback.ref();
    }
    if (error) return std::unexpected(OpReadError{k_invalid_json});
    return op_from_element(doc, text, scratch().extras);
}

std::expected<std::vector<Op>, OpReadError> read_fast_list(std::string_view text) {
    simdjson::dom::element doc;
    const simdjson::padded_string copy(text);
    const auto error = fast_parser().parse(copy).get(doc);
    if (error == simdjson::NUMBER_ERROR) return read_portable_list(text);
    if (error) return std::unexpected(OpReadError{k_invalid_json});
    simdjson::dom::array elements;
    if (doc.get_array().get(elements)) return std::unexpected(type_error(kind_of(doc), "a sequence"));
    // Element texts are found only if an element has members to keep raw.
    std::vector<std::string_view> element_text;
    std::vector<Op> out;
    out.reserve(elements.size());
    std::string extras;
    std::size_t index = 0;
    for (auto element : elements) {
        std::string_view object_text;
        simdjson::dom::object members;
        if (!element.get_object().get(members)) {
            for (auto member : members) {
                if (field_of(member.key) != Field::none) continue;
                if (element_text.empty()) element_text = element_texts(text);
                if (index >= element_text.size()) return std::unexpected(OpReadError{k_invalid_json});
                object_text = element_text[index];
                break;
            }
        }
        out.emplace_back(TRY(op_from_element(element, object_text, extras)));
        ++index;
    }
    return out;
}

}  // namespace

std::expected<Op, OpReadError> op_from_json(const json& value) {
    if (!value.is_object()) return std::unexpected(type_error(kind_of(value), "struct Op"));
    // A parsed value has no text of its own: its extras are written anew.
    const std::string text = value.dump();
    Members members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), it.value());
    return op_of_members(members, text);
}

std::expected<Op, OpReadError> read_op_with(OpReader reader, std::string_view text) {
    if (reader == OpReader::fast) return Op(TRY(read_fast(text, false)));
    return read_portable(text);
}

std::expected<std::vector<Op>, OpReadError> read_op_list_with(OpReader reader, std::string_view text) {
    if (reader == OpReader::fast) return read_fast_list(text);
    return read_portable_list(text);
}

std::expected<std::vector<Op>, OpReadError> read_op_list(std::string_view text) { return read_fast_list(text); }

std::expected<Op, OpReadError> read_op(std::string_view text, bool padded) { return Op(TRY(read_fast(text, padded))); }

std::expected<OpRef, OpReadError> read_op_ref(std::string_view text, bool padded) { return read_fast(text, padded); }

}  // namespace tarnwick::store
