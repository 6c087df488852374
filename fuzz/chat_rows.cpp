// The chat table's rows as the unread count reads them, values written by
// the other person's home in any way at all. The input is key and value
// pairs, each part ended by a NUL byte; the person's address is "me". The
// count never exceeds the other side's rows, a preview stands exactly when
// something counts and names a telling row after the read mark, and the
// rows' order in the input changes neither.

#include <algorithm>
#include <vector>

#include "daemon/chats/table.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_chat_rows {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(chat_rows) {
    if (size > 64 * 1024) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (from < input.size()) {
        const auto end = input.find('\0', from);
        parts.push_back(input.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    std::vector<chats::ChatRow> rows;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) rows.push_back(chats::ChatRow{parts[i], parts[i + 1]});

    std::size_t theirs = 0, read_rows = 0;
    for (const auto& row : rows) {
        if (!row.key.starts_with("me/")) ++theirs;
        if (row.key == "read/me") ++read_rows;
        if (auto parsed = parse_json(row.value)) (void)chats::tells(*parsed);
    }
    const chats::Unread got = chats::count_unread(rows, "me");
    fuzz::require(got.count <= theirs, "unread: more than the other side wrote");
    fuzz::require((got.count > 0) == got.last.has_value(), "unread: a preview without a count or the other way");
    if (got.last) {
        const auto& last = *got.last;
        fuzz::require(last.is_object() && last.size() == 4, "unread: a preview of other keys");
        fuzz::require(last["at"].is_number_unsigned(), "unread: a preview's time is no unsigned integer");
        const auto& kind = last["kind"];
        fuzz::require(kind == "message" || kind == "wave" || kind == "media", "unread: a preview that does not tell");
    }
    // Keys are unique in a table, so only one read mark can stand.
    if (read_rows <= 1) {
        std::vector<chats::ChatRow> reversed(rows.rbegin(), rows.rend());
        const chats::Unread again = chats::count_unread(reversed, "me");
        fuzz::require(again.count == got.count, "unread: the count follows the rows' order");
        if (got.last)
            fuzz::require((*again.last)["at"] == (*got.last)["at"] && (*again.last)["kind"] == (*got.last)["kind"],
                          "unread: the preview follows the rows' order");
    }
    if (parts.size() >= 2) {
        const std::string one = chats::chat_id(parts[0], parts[1]);
        fuzz::require(one.size() == 52 && one == chats::chat_id(parts[1], parts[0]), "chat id: not the same both ways");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_chat_rows
