/*
 * Derives the id two people share for their chat, and works out from the chat's rows what one of
 * them has not read yet. count_unread drives the small readers above it: it finds the read mark,
 * keeps the other side's newer rows that pass tells, sorts them by time and counts runs. Members
 * are looked up by name and type, so a malformed row drops out of the count instead of failing it.
 */
#include "daemon/chats/table.hpp"

#include <algorithm>
#include <vector>

#include "substrate/text.hpp"
#include "util/blake3.hpp"

namespace tarnwick::chats {
namespace {

constexpr std::string_view k_did_dht = "did:dht:";
constexpr std::string_view k_read = "read/";

// The value's object when it reads as one; rows written by the other home
// are anything at all.
std::optional<json> object_of(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Only an unsigned integer is a time: -5, 17.0 and "17" all give none.
std::optional<std::uint64_t> at_of(const json& value) {
    const auto at = value.find("at");
    if (at == value.end() || !at->is_number_unsigned()) return std::nullopt;
    return at->get<std::uint64_t>();
}

// The view points into `value`, so it must not outlive that value or a move of it.
std::string_view text_member(const json& value, std::string_view name) {
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

struct Candidate {
    std::uint64_t at = 0;
    std::string kind;
    json value;
};

}  // namespace

std::string_view address_of(std::string_view did) {
    while (did.starts_with(k_did_dht)) did.remove_prefix(k_did_dht.size());
    return did;
}

std::string chat_id(std::string_view one, std::string_view other) {
    // string_view compares as unsigned bytes, a prefix before what extends it.
    const auto [smaller, larger] = std::minmax(one, other);
    // No newline follows the second identity. For "b" and "a", in either order, the hashed text is
    // "hail/chat/v1\na\nb".
    std::string text = "hail/chat/v1\n";
    text.append(smaller).append("\n").append(larger);
    const Blake3Digest digest = blake3(as_bytes(text));
    return hail::z32::encode(ByteView(digest.data(), digest.size()));
}

bool tells(const json& value) {
    if (!value.is_object()) return false;
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return false;
    const auto& text = kind->get_ref<const std::string&>();
    if (text == "message" || text == "wave") return true;
    if (text != "media") return false;
    const auto ended = value.find("ended");
    return ended == value.end() || ended->is_null();
}

Unread count_unread(std::span<const ChatRow> rows, std::string_view me) {
    std::uint64_t read = 0;
    for (const auto& row : rows) {
        if (!row.key.starts_with(k_read) || row.key.substr(k_read.size()) != me) continue;
        // The first mark row for `me` decides. One that cannot be read leaves 0, so every telling
        // row with a time above 0 is unread.
        if (auto value = object_of(row.value)) read = at_of(*value).value_or(0);
        break;
    }
    // The slash keeps the address "ab" from claiming rows under "abc/".
    const std::string mine = std::string(me) + "/";
    std::vector<Candidate> candidates;
    for (const auto& row : rows) {
        if (row.key.starts_with(mine)) continue;
        auto value = object_of(row.value);
        if (!value) continue;
        const auto at = at_of(*value);
        if (!at || *at <= read || !tells(*value)) continue;
        // Braced members are initialised left to right, so the kind is copied out before the value
        // it sits in is moved.
        candidates.push_back(Candidate{*at, std::string(text_member(*value, "kind")), std::move(*value)});
    }
    Unread out;
    if (candidates.empty()) return out;
    // Stable: rows equal in time and kind stay in key order, so the preview
    // is the same on every read.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.at != b.at) return a.at < b.at;
        return std::string_view(a.kind) < std::string_view(b.kind);
    });
    out.count = 1;
    // The first candidate is already counted. Wave, wave, message, message, wave gives 1, 1, 2, 3,
    // 4: the second wave joins its run, each message adds one, and the last wave opens a new run.
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].kind == "message" || candidates[i].kind != candidates[i - 1].kind) ++out.count;
    const Candidate& last = candidates.back();
    // A missing member becomes null, so the preview has the same four keys whatever the row held.
    const auto member = [&last](std::string_view name) {
        const auto found = last.value.find(name);
        return found == last.value.end() ? ordered_json(nullptr) : ordered_json(*found);
    };
    out.last = ordered_json::object();
    (*out.last)["at"] = last.at;
    (*out.last)["kind"] = last.kind;
    (*out.last)["name"] = member("name");
    (*out.last)["text"] = member("text");
    return out;
}

}  // namespace tarnwick::chats
