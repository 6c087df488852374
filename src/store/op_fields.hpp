#pragma once
// The rules of an op's JSON members that every reader applies alike (which
// names are fields, the types they take, duplicates, required fields, and
// how members the op does not name are kept), and the scanning of a JSON
// text already checked by a parser for the raw text of its members. Used by
// the op readers and writer only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/op.hpp"

namespace tarnwick::store {

enum class Field : unsigned { seq, hlc, writer, key, value, by, oseq, sig, dlg, none };

Field field_of(std::string_view name);

// The kinds a member's value can have, as the messages name them; both
// readers classify into these so that their messages agree.
enum class Kind { object, array, string, unsigned_int, negative_int, floating, boolean, null };

OpReadError type_error(Kind kind, std::string_view expected);

inline constexpr const char* k_invalid_json = "invalid JSON";

// Gathers an op's members as a reader meets them, in document order.
class FieldRules {
public:
    // A member the op names: its kind, and its number or text where it is one.
    std::expected<void, OpReadError> known(Field f, Kind kind, std::uint64_t number, std::string_view text);
    // A member it does not name, with its JSON text as it came; of two with
    // one name the later stays.
    void extra(std::string name, std::string_view json_text);
    // The op, its extras rendered into `scratch`.
    std::expected<OpRef, OpReadError> finish(std::string& scratch);

private:
    OpRef op_;
    unsigned seen_ = 0;
    std::vector<std::pair<std::string, std::string_view>> extras_;
};

// `,"<name>":<text>` for each member, names in ascending byte order, the
// later of two with one name kept.
std::string render_extras(std::vector<std::pair<std::string, std::string_view>> members);

// The raw texts of a JSON object's member values, or of an array's
// elements, in document order: for texts a parser has accepted. Empty when
// the text is not of that shape.
std::vector<std::string_view> member_texts(std::string_view object);
std::vector<std::string_view> element_texts(std::string_view array);

}  // namespace tarnwick::store
