/*
 * Reads field kinds shared by the keeper's records, with refusals worded in one voice. The
 * `read_optional` forms write to the caller's variable only after the value has passed, so absent,
 * null or refused input leaves it as it was. `read_word` turns a word into its index in the
 * caller's list, so that list must keep the order the caller maps back from.
 */
#include "model/keeper_read.hpp"

namespace tarnwick::keeper::detail {
namespace {

std::string word_list(std::span<const std::string_view> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(words[i]) + "`";
    }
    return out;
}

}  // namespace

const Voice& voice() {
    // Built once on first use, even with several threads; the reference stays valid until the
    // program ends.
    static const Voice v{};
    return v;
}

Result<void> read_optional(const JsonFields& r, std::string_view key, std::optional<bool>& out) {
    const json* v = r.find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean())
        return std::unexpected(r.refuse("invalid type for " + r.name(key) + ": expected a boolean"));
    out = v->get<bool>();
    return {};
}

Result<void> read_optional(const JsonFields& r, std::string_view key, std::optional<std::vector<std::string>>& out) {
    const json* v = r.find(key);
    if (!v || v->is_null()) return {};
    std::vector<std::string> items;
    TRY(r.read(key, items));
    out = std::move(items);
    return {};
}

Result<std::size_t> read_word(const json& value, std::span<const std::string_view> words) {
    const Voice& v = voice();
    // The size test must precede `begin()`, which has no member to give on an empty object. With
    // words `a` and `b`, both `"b"` and `{"b": null}` give 1, while `{"b": 2}` falls through to
    // the type refusal.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        const std::string& key = value.begin().key();
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] == key) return i;
        return fail(v.kind, "unknown variant `" + key + "`, expected one of " + word_list(words));
    }
    if (!value.is_string()) return fail(v.kind, "invalid type: expected one of " + word_list(words));
    const std::string& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == text) return i;
    return fail(v.kind, "unknown variant `" + text + "`, expected one of " + word_list(words));
}

}  // namespace tarnwick::keeper::detail
