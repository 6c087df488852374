// Chat spaces on this device: finding them, choosing between copies of one
// chat, their unread rows and mutes, and the owner's list of them.

#include <algorithm>
#include <array>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/waiting_items.hpp"
#include "daemon/ways/ways.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_space_prefix = "me/space/";

// Both type checks matter: these values come from stored rows, and reading a non-text field as a
// string would throw.
std::optional<std::string> text_field(const json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The first matching row wins. A row without a text `chat` gives an empty optional, which equals
// no id, not even an empty one.
std::optional<json> space_entry_of(Daemon& d, std::string_view id) {
    for (auto& entry : me_entries(d, k_space_prefix))
        if (text_field(entry, "chat") == id) return std::move(entry);
    return std::nullopt;
}

}  // namespace

// Own spaces come before copies, and `choose_chat` leans on that order when two candidates tie.
std::vector<ChatSpace> every_chat(Daemon& d) {
    std::vector<ChatSpace> out;
    for (auto& [folder, record] : space::all(d.dir(), d.env())) {
        if (!record.chat) continue;
        auto address = address_of_index(d, record.index);
        if (!address) continue;  // a record this vault holds no key for is nobody's chat here
        out.push_back(ChatSpace{std::move(*address), std::move(record), std::move(folder)});
    }
    for (auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        // Both parts are needed: the address below is read from the `replica` part without another
        // check.
        if (!record.chat || !record.replica) continue;
        // Copied out first, because the record it sits in is moved away on the next line.
        std::string address = record.replica->address;
        out.push_back(ChatSpace{std::move(address), std::move(record), std::move(folder)});
    }
    return out;
}

// Counts newlines, so a last line still without its end is not counted. A read that fails halfway
// gives 0, not the count so far, and the table then ranks as an empty one.
std::uint64_t table_lines(const fs::path& folder, Env& env) {
    auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Table{std::string(chats::k_table)}});
    if (!paths) return 0;
    auto file = env.open_readable(paths->log);
    if (!file) return 0;
    // A chat's table grows without bound: counted in pieces, never held whole.
    std::array<char, 64 * 1024> piece{};
    std::uint64_t lines = 0;
    std::uint64_t offset = 0;
    while (true) {
        auto got = (*file)->read_at(offset, piece.data(), piece.size());
        if (!got) return 0;
        if (*got == 0) return lines;
        // The offset moves by what actually arrived, so short reads lose nothing. With full reads,
        // 150,000 bytes come as 65,536, 65,536 and 18,928, and an empty read then ends the loop.
        lines += static_cast<std::uint64_t>(std::count(piece.data(), piece.data() + *got, '\n'));
        offset += *got;
    }
}

std::optional<ChatSpace> choose_chat(std::vector<ChatSpace> candidates, Env& env) {
    // One copy is the choice whatever its size; counting a long table's
    // lines on every request of the exchange would cost more than the rest.
    if (candidates.size() == 1) return std::move(candidates.front());
    // Kept apart from the line count because 0 lines is a real result: the first candidate is
    // taken even when its table is empty. Tables of 10, 12 and 12 lines at addresses "a", "c" and
    // "b" choose "a", then "c" for its lines, then "b" for its smaller address.
    std::optional<std::size_t> best;
    std::uint64_t best_lines = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint64_t lines = table_lines(candidates[i].folder, env);
        if (best) {
            if (lines < best_lines) continue;
            // Equal addresses keep the first: own spaces come before copies.
            if (lines == best_lines && candidates[i].address >= candidates[*best].address) continue;
        }
        best = i;
        best_lines = lines;
    }
    if (!best) return std::nullopt;
    return std::move(candidates[*best]);
}

// The choice is made anew on each call, so with several copies it can change as their tables grow.
std::optional<ChatSpace> chat_by_id(Daemon& d, std::string_view id) {
    std::vector<ChatSpace> candidates;
    for (auto& chat : every_chat(d))
        if (chat.record.chat == id) candidates.push_back(std::move(chat));
    return choose_chat(std::move(candidates), d.env());
}

// A pure comparison with no lookup: it is also true for a chat that does not exist here yet, which
// lets a first CHAT.PUT through.
bool in_chat(Daemon& d, std::string_view id, std::string_view did) { return chats::chat_id(d.user_did(), did) == id; }

chats::Unread unread(Daemon& d, std::string_view address) {
    const std::string prefix = door::table_key(chats::k_table);
    auto rows = cells(d, address, prefix);
    if (!rows) return {};
    std::vector<chats::ChatRow> inner;
    inner.reserve(rows->size());
    for (const auto& op : *rows) {
        // Rows without a value and keys outside the table are left out, and the prefix is cut off
        // the rest, since the counting rules work on keys inside the table.
        if (!op.value || !std::string_view(op.key).starts_with(prefix)) continue;
        inner.push_back(chats::ChatRow{std::string_view(op.key).substr(prefix.size()), *op.value});
    }
    return chats::count_unread(inner, chats::address_of(d.user_did()));
}

std::set<std::string, std::less<>> quiet_chats(Daemon& d) {
    std::set<std::string, std::less<>> out;
    for (const auto& entry : me_entries(d, k_quiet_prefix))
        if (auto chat = text_field(entry, "chat")) out.insert(std::move(*chat));
    return out;
}

// The book and the mutes are read once for the whole list, but each chat's table is read in turn,
// so the cost grows with the chats and their messages.
ordered_json chats(Daemon& d) {
    const auto contacts = book(d);
    const auto quiet = quiet_chats(d);
    ordered_json out = ordered_json::array();
    for (const auto& chat : every_chat(d)) {
        const chats::Unread counted = unread(d, chat.address);
        ordered_json with = ordered_json::array();
        for (const auto& did : chat.record.with) {
            const auto known = std::ranges::find(contacts, did, &roles::Contact::did);
            ordered_json one = ordered_json::object();
            one["did"] = did;
            one["name"] = known != contacts.end() ? known->name : mark::of_did(did);
            with.push_back(std::move(one));
        }
        // Ordered JSON keeps fields in the order they are set, so the order of these assignments
        // is the order the owner's pages receive.
        ordered_json item = ordered_json::object();
        item["address"] = chat.address;
        item["last"] = counted.last ? *counted.last : ordered_json(nullptr);
        item["name"] = chat.record.name;
        item["quiet"] = chat.record.chat && quiet.contains(*chat.record.chat);
        item["unread"] = counted.count;
        item["with"] = std::move(with);
        out.push_back(std::move(item));
    }
    return out;
}

std::string chat_frame(Daemon& d) {
    if (auto chosen = default_of(d, "chat")) return std::move(*chosen);
    return std::string(k_chat_frame);
}

Result<ordered_json> open_chat(Daemon& d, std::string_view address) {
    const auto all = every_chat(d);
    // Checked against the chats here first, so the chat frame is not opened on an ordinary space.
    if (std::ranges::find(all, address, &ChatSpace::address) == all.end())
        return fail(ErrorKind::not_found, "no chat at " + std::string(address));
    const ToolOpened opened = TRY(tool_for(d, chat_frame(d), address));
    // Every leading "#" is cut, so "##abc" becomes "abc"; an empty fragment stays empty.
    std::string from = TRY(link_fragment(d, address));
    while (from.starts_with('#')) from.erase(0, 1);
    ordered_json out = ordered_json::object();
    out["address"] = address;
    out["fragment"] = opened.fragment;
    out["from"] = from;
    out["home"] = opened.home;
    out["id"] = opened.id;
    out["path"] = "messages.chat.table.jsonl";
    return out;
}

Result<void> set_chat_sound(Daemon& d, bool on) {
    return edit_keeper(d, [on](keeper::Keeper& k) { k.chat_sound = on; });
}

std::optional<json> chat_from_home(Daemon& d, std::string_view id) {
    // The rows already here are tried first, so a known chat costs no exchange. If this device is
    // itself the home there is nobody to ask, and the search ends.
    if (auto found = space_entry_of(d, id)) return found;
    if (!home_is_elsewhere(d)) return std::nullopt;
    const auto home = home_address(d);
    if (!home) return std::nullopt;
    (void)sync_space(d, *home);  // whatever arrived is read below either way
    return space_entry_of(d, id);
}

// The list is turned from ordered into plain JSON first, the kind the waiting list is built from.
json chats_waiting(Daemon& d) { return waiting_items::chats_of(json(chats(d))); }

}  // namespace tarnwick::daemon
