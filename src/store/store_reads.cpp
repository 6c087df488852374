// The read side of an open store: winners of one key or under a prefix, the
// operations after a mark, and the table query over rows of JSON objects.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "store/store.hpp"

namespace tarnwick::store {
namespace {

// JSON equality without conversions: 3 equals neither 3.0 nor "3".
bool same_value(const json& a, const json& b) {
    // Integers are settled before the types are compared, since json stores signed and unsigned
    // ones as different types and a 3 of each kind must be equal.
    if (a.is_number_integer() && b.is_number_integer()) {
        // The stored type is asked first because an unsigned value above the signed range would
        // turn negative when read as int64: 18446744073709551615 would then equal -1.
        const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return false;
        return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number() || b.is_number()) return false;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        // Arrays and objects are walked here instead of left to the library's ==, which converts
        // numbers and would call [3] and [3.0] equal.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Keys are unique within an object and the sizes agree, so finding each key of one in the
        // other is enough; their order plays no part.
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::u32string lowered(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under a Turkish one, "I" would
    // not become "i".
    u.toLower(icu::Locale::getRoot());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(u.length()));
    // Steps by code point, not by UTF-16 unit, so a character stored as a surrogate pair is one
    // element and one `_` in like() covers it.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
    return out;
}

bool like(const std::u32string& pattern, const std::u32string& text) {
    std::size_t p = 0, t = 0;
    // The last `%` passed and the place in the text where its run ends for now. On a mismatch the
    // run takes one more character and the pattern resumes after the `%`. For "a%c" on "abcbc" the
    // run first ends before the first "c"; text is left over after that match, so it grows to
    // "bcb" and the last "c" fits.
    std::optional<std::pair<std::size_t, std::size_t>> star;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == U'%') {
            star = {p, t};
            ++p;
        } else if (star) {
            star->second += 1;
            t = star->second;
            p = star->first + 1;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'%') ++p;
    // The text is used up, so the pattern must be too, but for trailing `%`: "a%" takes "a", while
    // "ab" does not.
    return p == pattern.size();
}

// The cell is null when the row lacks the field. Then "ne" holds, "like" sees an empty text, and
// the other operators fail.
bool holds(const std::string& op, const json& operand, const json* cell) {
    if (op == "eq") return cell && same_value(*cell, operand);
    if (op == "ne") return !cell || !same_value(*cell, operand);
    if (op == "in") {
        if (!operand.is_array() || !cell) return false;
        return std::ranges::any_of(operand, [&](const json& e) { return same_value(e, *cell); });
    }
    if (op == "lt" || op == "lte" || op == "gt" || op == "gte") {
        if (!cell || !cell->is_number() || !operand.is_number()) return false;
        // Ordering compares as doubles, so unlike "eq" it mixes integers and floats: 3 is "lte"
        // 3.0 though not "eq" to it.
        const double c = cell->get<double>();
        const double o = operand.get<double>();
        if (op == "lt") return c < o;
        if (op == "lte") return c <= o;
        if (op == "gt") return c > o;
        return c >= o;
    }
    // Cells that are not strings are matched by their compact JSON text, so 42 is like "4%".
    if (op == "like") return like(lowered(as_text(&operand)), lowered(as_text(cell)));
    return false;
}

bool matches(const json& row, const json& where) {
    // A filter that is no object, such as null, takes every row. Otherwise all fields and all
    // operators must hold: {"n": {"gte": 2, "lt": 5}} takes the integers 2 to 4.
    if (!where.is_object()) return true;
    for (auto it = where.begin(); it != where.end(); ++it) {
        const auto found = row.find(it.key());
        const json* cell = found == row.end() ? nullptr : &*found;
        const json& condition = it.value();
        // A bare value asks for equality, and a bare null needs the field to be there. An object
        // is read as operators, so a nested object is compared through "eq".
        if (!condition.is_object()) {
            if (!cell || !same_value(*cell, condition)) return false;
            continue;
        }
        for (auto c = condition.begin(); c != condition.end(); ++c)
            if (!holds(c.key(), c.value(), cell)) return false;
    }
    return true;
}

}  // namespace

std::optional<OpRef> Store::winner(std::string_view key) const {
    const auto position = index_.find(key, slots_);
    if (!position) return std::nullopt;
    return slots_[*position].ref(names_);
}

std::optional<OpRef> Store::get(std::string_view key) const {
    auto op = winner(key);
    // The winner may be a deletion, which has no value and is hidden here. add() relies on this: a
    // deleted counter starts again from its delta.
    if (!op || !op->value) return std::nullopt;
    return op;
}

std::vector<OpRef> Store::winners_under(std::string_view prefix, Deletions deletions) const {
    std::vector<OpRef> out;
    index_.scan(prefix, slots_, [&](std::size_t position) {
        const Slot& slot = slots_[position];
        if (!slot.key_text().starts_with(prefix)) return false;
        if (deletions == Deletions::kept || (slot.present & Slot::k_has_value)) out.push_back(slot.ref(names_));
        return true;
    });
    return out;
}

std::vector<OpRef> Store::list(std::string_view prefix) const { return winners_under(prefix, Deletions::left_out); }

void Store::each_listed(std::string_view prefix, const std::function<bool(const OpRef&)>& use) const {
    index_.scan(prefix, slots_, [&](std::size_t position) {
        const Slot& slot = slots_[position];
        if (!slot.key_text().starts_with(prefix)) return false;
        // Deletions are passed over without calling `use` and the scan goes on; for the rest, the
        // answer of `use` decides.
        return !(slot.present & Slot::k_has_value) || use(slot.ref(names_));
    });
}

std::vector<OpRef> Store::latest(std::string_view prefix) const { return winners_under(prefix, Deletions::kept); }

OpRange Store::since(std::uint64_t mark) const {
    // The search needs slots_ in rising seq order, which take_in() keeps by appending and
    // compact() by sorting. The mark itself is left out: with seqs 5, 7 and 9, a mark of 7 starts
    // at 9. Overwritten ops and deletions still held are included.
    const auto from = std::ranges::upper_bound(slots_, mark, {}, &Slot::seq);
    // The range points into slots_ and copies no ops, so use it up before the next write, merge or
    // compaction, which may move them.
    return OpRange(slots_.data() + (from - slots_.begin()), slots_.data() + slots_.size(), &names_);
}

QueryResult Store::query(std::string_view prefix, const json& where, std::optional<std::size_t> limit,
                         std::size_t offset) const {
    QueryResult out;
    for (const OpRef& op : list(prefix)) {
        // A value that is not a JSON object is no error, it just is no row. list() has left
        // deletions out, so there is a value to read.
        if (!json_text_problem(*op.value).empty()) continue;
        json row = json::parse(*op.value, nullptr, false);
        if (row.is_discarded() || !row.is_object()) continue;
        // Set after parsing, so it replaces an "id" of the row's own: "tasks/42" under "tasks/"
        // gets "42". Only the filter sees it; the result holds the op as stored.
        row["id"] = op.key.substr(prefix.size());
        if (!matches(row, where)) continue;
        ++out.total;
        // The total counts matches outside the window too. With five matches, offset 2 and limit
        // 2, the third and fourth are returned and the total is 5; a limit of 0 only counts.
        if (out.total > offset && (!limit || out.rows.size() < *limit)) out.rows.push_back(op);
    }
    return out;
}

}  // namespace tarnwick::store
