#pragma once
// Reading one record from a parsed JSON value, with the rules every record
// of ours follows: a key that names no field is skipped; a missing field
// keeps its default or, where the record requires it, refuses the record;
// a value of the wrong JSON type refuses it; null is taken, as absent, only
// by fields that may be absent. A key given twice is refused by the parse
// itself (`parse_json_strict`, which also knows the map fields where the
// later entry wins).
//
// Each reader keeps its own sentences through its `Voice`, so that what a
// person or a log sees of a refusal does not change with the reader.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick {

// How a reader words its refusals.
struct Voice {
    // typed: "invalid type for field `k`: expected a string", the wording of
    // records that others read too; plain: "`k` is not text".
    enum Style { typed, plain };
    Style style = typed;
    ErrorKind kind = ErrorKind::invalid;
    std::string prefix;             // before every sentence: "space record: "
    std::string name_open = "field `";  // a field is named name_open + key + name_close
    std::string name_close = "`";
    std::string whole_number = "is not a whole number";  // plain: the end of a number's refusal

    // A plain voice: `prefix` before each sentence, fields named open + key + close.
    static Voice plain_words(ErrorKind kind, std::string prefix, std::string open, std::string close);

    // The voice of a record nested under `key`, whose fields are named through
    // it: "level"."door".
    Voice within(std::string_view key) const;
};

class JsonFields {
public:
    // The members of a JSON object. Anything else is refused as "invalid type:
    // expected <shape>" (typed) or "<shape> is not an object" (plain).
    static Result<JsonFields> of(const json& value, Voice voice, std::string_view shape);
    // Also takes a JSON array holding the fields in `order`; a longer array is
    // refused as "too many fields for <shape>".
    static Result<JsonFields> of(const json& value, Voice voice, std::string_view shape,
                                 std::span<const std::string_view> order);

    const json* find(std::string_view key) const;  // present, null included
    bool has(std::string_view key) const;          // present and not null
    // Refuses an absent key: "missing field `<key>`".
    Result<void> need(std::string_view key) const;
    // A refusal of this record in its reader's voice.
    Error refuse(std::string sentence) const;
    // How a refusal names the field.
    std::string name(std::string_view key) const;
    const Voice& voice() const { return voice_; }

    // A defaulted field: `out` keeps its value when the key is absent; an
    // optional one also when the value is null. Numbers must fit `out`.
    Result<void> read(std::string_view key, std::string& out) const;
    Result<void> read(std::string_view key, std::optional<std::string>& out) const;
    Result<void> read(std::string_view key, bool& out) const;
    Result<void> read(std::string_view key, std::vector<std::string>& out) const;
    template <std::unsigned_integral U>
    Result<void> read(std::string_view key, U& out) const {
        const json* v = find(key);
        if (!v) return {};
        out = static_cast<U>(TRY(number(*v, name(key), std::numeric_limits<U>::max())));
        return {};
    }

    // A required field: an absent key is refused as by `need`.
    template <class T>
    Result<void> require(std::string_view key, T& out) const {
        TRY(need(key));
        return read(key, out);
    }

    // A field of a type of the record's own, read from its JSON value by
    // `convert` (const json& -> Result<T>). `out` keeps its value when the
    // key is absent, or, for an optional `out`, when the value is null.
    template <class T, class Convert>
    Result<void> read_with(std::string_view key, T& out, Convert&& convert) const {
        const json* v = find(key);
        if (!v) return {};
        out = TRY(convert(*v));
        return {};
    }
    template <class T, class Convert>
    Result<void> read_with(std::string_view key, std::optional<T>& out, Convert&& convert) const {
        const json* v = find(key);
        if (!v || v->is_null()) return {};
        out = TRY(convert(*v));
        return {};
    }

    // A text field that must be one of a few words: `named` gives the value
    // of a word or nothing, and `sentence` refuses any other word.
    template <class E, class Named>
    Result<void> read_word(std::string_view key, E& out, Named&& named, std::string_view sentence) const {
        const json* v = find(key);
        if (!v) return {};
        const std::optional<E> word = named(TRY(text(*v, name(key))));
        if (!word) return std::unexpected(refuse(std::string(sentence)));
        out = *word;
        return {};
    }

    // A map field: each entry's value read by `convert`; absent leaves `out`.
    template <class V, class Convert>
    Result<void> read_map(std::string_view key, std::map<std::string, V>& out, Convert&& convert) const {
        const json* v = find(key);
        if (!v) return {};
        TRY(object(*v, name(key)));
        for (const auto& [entry, item] : v->items()) out[entry] = TRY(convert(item));
        return {};
    }

    // A list field: each item read by `convert` and added with `add`.
    template <class Convert, class Add>
    Result<void> read_list(std::string_view key, Convert&& convert, Add&& add) const {
        const json* v = find(key);
        if (!v) return {};
        TRY(list(*v, name(key)));
        for (const auto& item : *v) add(TRY(convert(item)));
        return {};
    }

    // One value that the caller names for the sentence: a list item or a
    // map entry ("a seat"), or a field under a name of the caller's.
    Result<std::string> text(const json& value, std::string_view what) const;
    Result<std::uint64_t> number(const json& value, std::string_view what, std::uint64_t max) const;
    Result<void> object(const json& value, std::string_view what) const;
    Result<void> list(const json& value, std::string_view what) const;

private:
    JsonFields(const json& source, Voice voice, std::span<const std::string_view> order)
        : source_(&source), voice_(std::move(voice)), order_(order) {}
    Error wrong_type(std::string_view what, std::string_view expected, std::string_view plain) const;

    const json* source_;
    Voice voice_;
    std::span<const std::string_view> order_;
};

}  // namespace tarnwick
