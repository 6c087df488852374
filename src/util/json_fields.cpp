/*
 * Checks once, in `of`, that a value can be read as a record, then gives typed access to its
 * fields by name. The `read` overloads go through `find`, which hides whether the source is an
 * object or an array in field order, and the refusals made here are worded by the `Voice`. A
 * JsonFields points at the caller's value and order and copies neither, so both must outlive it. A
 * `read` that refuses leaves its `out` as it was.
 */
#include "util/json_fields.hpp"

namespace tarnwick {

Voice Voice::plain_words(ErrorKind kind, std::string prefix, std::string open, std::string close) {
    Voice v;
    v.style = plain;
    v.kind = kind;
    v.prefix = std::move(prefix);
    v.name_open = std::move(open);
    v.name_close = std::move(close);
    return v;
}

Voice Voice::within(std::string_view key) const {
    // Typed sentences name the field alone, so nesting leaves that voice unchanged.
    if (style == typed) return *this;
    Voice nested = *this;
    nested.name_open = name_open + std::string(key) + name_close + "." + name_open;
    return nested;
}

Result<JsonFields> JsonFields::of(const json& value, Voice voice, std::string_view shape) {
    return of(value, std::move(voice), shape, {});
}

Result<JsonFields> JsonFields::of(const json& value, Voice voice, std::string_view shape,
                                  std::span<const std::string_view> order) {
    // Built before the checks because `refuse` needs the voice; `voice` is moved from here on,
    // hence the style is read back from `fields`.
    const JsonFields fields(value, std::move(voice), order);
    const bool typed = fields.voice_.style == Voice::typed;
    // With an empty `order` an array falls through to the refusals below, even an empty one. A
    // shorter array is accepted: two items against an order of three names leave the third absent,
    // so it keeps its default or fails `need`.
    if (value.is_array() && !order.empty()) {
        if (value.size() > order.size())
            return std::unexpected(fields.refuse(typed ? "too many fields for " + std::string(shape)
                                                       : std::string(shape) + " has too many fields"));
        return fields;
    }
    if (value.is_object()) return fields;
    if (typed) return std::unexpected(fields.refuse("invalid type: expected " + std::string(shape)));
    return std::unexpected(fields.refuse(shape.empty() ? "not an object" : std::string(shape) + " is not an object"));
}

const json* JsonFields::find(std::string_view key) const {
    if (source_->is_object()) {
        auto it = source_->find(key);
        return it == source_->end() ? nullptr : &*it;
    }
    // Both bounds matter, as the array may hold fewer items than there are names. A null item
    // still counts as found.
    for (std::size_t i = 0; i < order_.size() && i < source_->size(); ++i)
        if (order_[i] == key) return &(*source_)[i];
    return nullptr;
}

bool JsonFields::has(std::string_view key) const {
    const json* v = find(key);
    return v && !v->is_null();
}

Result<void> JsonFields::need(std::string_view key) const {
    // Null passes as present: `require` on a null text is then refused by `read` for its type,
    // while an optional text accepts it.
    if (!find(key)) return std::unexpected(refuse("missing field `" + std::string(key) + "`"));
    return {};
}

Error JsonFields::refuse(std::string sentence) const { return Error{voice_.kind, voice_.prefix + sentence}; }

std::string JsonFields::name(std::string_view key) const { return voice_.name_open + std::string(key) + voice_.name_close; }

Error JsonFields::wrong_type(std::string_view what, std::string_view expected, std::string_view plain) const {
    if (voice_.style == Voice::typed)
        return refuse("invalid type for " + std::string(what) + ": expected " + std::string(expected));
    return refuse(std::string(what) + " " + std::string(plain));
}

Result<std::string> JsonFields::text(const json& value, std::string_view what) const {
    if (!value.is_string()) return std::unexpected(wrong_type(what, "a string", "is not text"));
    return value.get<std::string>();
}

Result<std::uint64_t> JsonFields::number(const json& value, std::string_view what, std::uint64_t max) const {
    std::optional<std::uint64_t> n;
    // The parser stores non-negative integers as unsigned, but a value built in code may be
    // signed, so both are taken. The sign is tested before the cast, which would turn -1 into the
    // largest 64-bit number. A float is refused even when whole, such as 3.0.
    if (value.is_number_unsigned()) n = value.get<std::uint64_t>();
    else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(value.get<std::int64_t>());
    // The unsigned `read` passes its type's limit as `max`, so its narrowing cast loses nothing:
    // 256 for an 8-bit field is refused here.
    if (n && *n <= max) return *n;
    if (voice_.style == Voice::typed)
        return std::unexpected(refuse("invalid value for " + std::string(what) + ": expected an integer from 0 to " +
                                      std::to_string(max)));
    return std::unexpected(refuse(std::string(what) + " " + voice_.whole_number));
}

Result<void> JsonFields::object(const json& value, std::string_view what) const {
    if (!value.is_object()) return std::unexpected(wrong_type(what, "a map", "is not an object"));
    return {};
}

Result<void> JsonFields::list(const json& value, std::string_view what) const {
    if (!value.is_array()) return std::unexpected(wrong_type(what, "a sequence", "is not a list"));
    return {};
}

Result<void> JsonFields::read(std::string_view key, std::string& out) const {
    const json* v = find(key);
    // Null is no string, so it is refused here rather than treated as absent.
    if (v) out = TRY(text(*v, name(key)));
    return {};
}

Result<void> JsonFields::read(std::string_view key, std::optional<std::string>& out) const {
    const json* v = find(key);
    if (v && !v->is_null()) out = TRY(text(*v, name(key)));
    return {};
}

Result<void> JsonFields::read(std::string_view key, bool& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return std::unexpected(wrong_type(name(key), "a boolean", "is not true or false"));
    out = v->get<bool>();
    return {};
}

Result<void> JsonFields::read(std::string_view key, std::vector<std::string>& out) const {
    const json* v = find(key);
    if (!v) return {};
    TRY(list(*v, name(key)));
    // Gathered aside so that a bad item halfway leaves `out` whole. Success replaces the old list
    // instead of adding to it, and an empty array empties it.
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (!item.is_string()) return std::unexpected(wrong_type(name(key), "a sequence of strings", "holds a non-text item"));
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

}  // namespace tarnwick
