// The waiting list's pure steps over what other devices and areas hand
// them, as arbitrary JSON values: the input is split at newlines into the
// values of each source (claim, invitations, named keys, updates, chats,
// run-time notices, the other computers' notices) and a seen mark. Nothing
// throws; every item is an object with a text `kind` and a `when` time,
// and `unseen` never exceeds the number of items.

#include <string>
#include <vector>

#include "daemon/waiting_items.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_waiting_items {

TARNWICK_FUZZ_TARGET(waiting_items) {
    using namespace tarnwick;
    namespace wi = daemon::waiting_items;
    if (size > 64 * 1024) return -1;
    std::vector<json> parts;
    std::string_view input = fuzz::text_of(data, size);
    while (parts.size() < 8) {
        const std::size_t cut = input.find('\n');
        auto value = parse_json(input.substr(0, cut));
        parts.push_back(value ? *value : json(nullptr));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    parts.resize(8);
    wi::Read read;
    read.claim = parts[0];
    read.invitations = parts[1];
    read.keys = parts[2];
    read.updates = parts[3];
    read.chats = parts[4];
    if (parts[5].is_array())
        for (const json& notice : parts[5])
            if (notice.is_object() && notice.contains("kind") && notice["kind"].is_string()) read.notices.push_back(notice);
    const std::uint64_t seen = wi::time_of(parts[7]).value_or(0);
    read.mails = {seen, seen / 2};
    read.held = seen % 2 == 1;
    json items = json::array();
    wi::gather(items, std::move(read), [](std::string_view id) { return std::string(id); },
               [](std::string_view key) { return static_cast<std::uint64_t>(key.size()); });
    for (const json& item : items) {
        fuzz::require(item.is_object(), "an item is an object");
        fuzz::require(item.contains("kind") && item["kind"].is_string(), "an item has a kind");
        fuzz::require(wi::time_of(item["when"]).has_value(), "every item gathered here is timed");
        (void)wi::notice_key(item);
    }
    const std::size_t gathered = items.size();
    const json out = wi::finish(std::move(items), parts[6], seen);
    fuzz::require(out["items"].size() >= gathered, "the other computers' notices only add");
    for (const json& item : out["items"]) fuzz::require(item.is_object(), "an item is an object");
    fuzz::require(out["unseen"].get<std::uint64_t>() <= out["items"].size(), "more unseen than items");
    (void)wi::chats_of(parts[4]);
    return 0;
}

}  // namespace tarnwick::fuzz::target_waiting_items
