/*
 * Reads stored lists strictly into plain containers and builds JSON values for rows. Each reader
 * refuses its whole list at the first bad entry, so a caller gets either the full list or an
 * error, not a part of it. The object-shaped lists mostly go through `old_object`; the value
 * builders and `has_member` work on JSON already in memory and share no state with the readers.
 */
#include "model/old_lists.hpp"

#include "util/json.hpp"

namespace tarnwick::me {
namespace {

// The old lists were written whole by this program; a key named twice is
// not something it wrote, so the strict reader refuses it.
Result<json> old_object(std::string_view text) {
    auto value = TRY(parse_json_strict(text));
    if (!value.is_object()) return fail(ErrorKind::corrupt, "the list is not a JSON object");
    return value;
}

}  // namespace

Result<std::vector<roles::Contact>> old_book(std::optional<std::string_view> text) {
    if (!text) return std::vector<roles::Contact>{};
    // The book is an array, so it skips `old_object`, which would refuse it, and leaves the shape
    // check to the contact reader.
    return roles::contacts_from_json(TRY(parse_json_strict(*text)));
}

Result<std::map<std::string, std::uint64_t>> old_following(std::optional<std::string_view> text) {
    std::map<std::string, std::uint64_t> out;
    if (!text) return out;
    const auto value = TRY(old_object(*text));
    for (const auto& [did, since] : value.items()) {
        // Only non-negative integers pass: 1700 is taken, while -1, 17.0 and "17" refuse the list.
        if (!since.is_number_unsigned())
            return fail(ErrorKind::corrupt, "the time " + did + " was followed since is not a whole number");
        out.emplace(did, since.get<std::uint64_t>());
    }
    return out;
}

Result<std::map<std::string, json>> old_map(std::optional<std::string_view> text) {
    std::map<std::string, json> out;
    if (!text) return out;
    const auto value = TRY(old_object(*text));
    // Items are kept whatever their type; `listed_item` is where one that is neither an object nor
    // null is turned away.
    for (const auto& [key, item] : value.items()) out.emplace(key, item);
    return out;
}

Result<std::map<std::string, std::string>> old_exact_map(std::optional<std::string_view> text) {
    std::map<std::string, std::string> out;
    if (!text) return out;
    // The ordered parser is needed because plain `json` sorts its members: an item {"b":1,"a":2}
    // has to come out as the same text, not as {"a":2,"b":1}.
    const auto value = TRY(parse_ordered_json_strict(*text));
    if (!value.is_object()) return fail(ErrorKind::corrupt, "the list is not a JSON object");
    for (const auto& [key, item] : value.items()) out.insert_or_assign(key, to_compact(item));
    return out;
}

Result<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>> old_followers(std::string_view text) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    const auto value = TRY(old_object(text));
    for (const auto& [did, times] : value.items()) {
        // The array type and size are tested before the items are indexed. Nothing here requires
        // the first time to be no later than the last.
        if (!times.is_array() || times.size() != 2 || !times[0].is_number_unsigned() ||
            !times[1].is_number_unsigned())
            return fail(ErrorKind::corrupt, "the follower " + did + " is not [first, last]");
        out.emplace(did, std::pair{times[0].get<std::uint64_t>(), times[1].get<std::uint64_t>()});
    }
    return out;
}

std::optional<json> listed_item(const json& item, std::string_view member, std::string_view key) {
    if (!item.is_object() && !item.is_null()) return std::nullopt;
    // For member "id" and key "k1", {"n":1} becomes {"id":"k1","n":1}, null becomes {"id":"k1"},
    // and the text "x" has already given none. The work is done on a copy, so the caller's item is
    // unchanged.
    json out = item.is_null() ? json::object() : item;
    out[std::string(member)] = std::string(key);
    return out;
}

json contact_value(const roles::Contact& contact) { return {{"did", contact.did}, {"name", contact.name}}; }

json follow_value(std::string_view did, std::uint64_t since) { return {{"did", did}, {"since", since}}; }

json follower_value(std::string_view did, std::uint64_t first, std::uint64_t last) {
    return {{"did", did}, {"first", first}, {"last", last}};
}

bool has_member(const std::vector<json>& values, std::string_view member, std::string_view id) {
    for (const auto& value : values) {
        // Values that are not objects are passed over, because the JSON library throws or finds
        // nothing when asked for members of other types.
        if (!value.is_object()) continue;
        const auto it = value.find(std::string(member));
        if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == id) return true;
    }
    return false;
}

}  // namespace tarnwick::me
