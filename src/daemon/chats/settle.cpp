#include "daemon/chats/chats.hpp"

#include <algorithm>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sweeps.hpp"
#include "store/shelf.hpp"
#include "daemon/ways/ways.hpp"
#include "model/space_folders.hpp"
#include "store/store.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_chat_table = "messages.chat";

Result<door::ShelfPaths> chat_paths(const fs::path& folder) {
    return door::shelf_paths(folder, door::Shelf{door::Shelf::Table{std::string(k_chat_table)}});
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) return fail(ErrorKind::io, "moving " + from.string() + " to " + to.string() + ": " + ec.message());
    return {};
}

// The copy's messages go into the target's open store; its marks stay the
// target's own.
Result<void> merge_into(const door::ShelfPaths& from, const door::ShelfPaths& into, Env& env) {
    const std::string bytes = TRY(read_file(from.log, env));
    auto ops = store::read_log(bytes);
    if (!ops) return std::unexpected(ops.error().to_error());
    auto target = store::Store::open_at(into.log, into.meta, "chat-settle", env);
    if (!target) return std::unexpected(target.error().to_error());
    // Our own copy of the chat, already checked when it arrived.
    auto merged = target->merge_checked(*ops, [](const store::Op&) { return true; });
    if (!merged) return std::unexpected(merged.error().to_error());
    if (auto saved = target->save_meta(); !saved) return std::unexpected(saved.error().to_error());
    // A merge passes over what it will not take (an op stamped ahead of this
    // clock, a text it refuses): the copy may go only when every message of
    // it is held by the target or superseded there.
    std::size_t left = 0;
    for (const auto& op : *ops) {
        if (target->holds(store::HeldId{op.by, op.oseq})) continue;
        const auto winner = target->winner(op.key);
        if (!winner || store::compare_winner(*winner, op) <= 0) ++left;
    }
    if (left > 0)
        return fail(ErrorKind::conflict, std::to_string(left) + " of its messages could not be taken in yet; the copy stays");
    return {};
}

// The member identities of a space without the person: what `with` is.
std::vector<std::string> others_in(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                   const std::string& me) {
    std::vector<std::string> with;
    auto members = member_dids(d, address, folder);
    if (!members) return with;  // unreadable members are nobody, silently
    for (auto& did : *members)
        if (did != me) with.push_back(std::move(did));
    return with;
}

// Pass 1: own chat spaces whose record names nobody.
void fill_with(Daemon& d, const std::vector<space::Found>& own, const std::string& me) {
    for (auto [folder, record] : own) {
        if (!record.chat || !record.with.empty()) continue;
        auto address = address_of_index(d, record.index);
        if (!address) continue;
        auto with = others_in(d, *address, folder, me);
        if (with.empty()) continue;
        record.with = std::move(with);
        if (auto saved = record.save(folder, d.env()); !saved) diag("chat " + *address, saved.error().message);
    }
}

// Pass 2, one copy of someone's chat: its own space found (or made), its
// messages moved whole, and only then the copy forgotten.
void settle_copy(Daemon& d, const std::vector<space::Found>& own, const space::Found& copy, const std::string& me) {
    const std::string& address = copy.second.replica->address;
    const std::string& chat = *copy.second.chat;
    const auto target = std::find_if(own.begin(), own.end(), [&chat](const space::Found& found) {
        return found.second.chat == chat && !found.second.replica;
    });
    std::filesystem::path target_folder;
    if (target != own.end()) {
        target_folder = target->first;
    } else {
        const ChatPart part{chat, others_in(d, address, copy.first, me)};
        auto made = create_space_as(d, copy.second.name, part);
        if (!made) return diag("chat " + address, made.error().message);
        auto found = space_folder_of(*made);
        if (!found) return diag("chat " + address, found.error().message);
        target_folder = *found;
    }
    if (auto moved = move_chat_table(copy.first, target_folder, d.env()); !moved)
        return diag("chat " + address, moved.error().message);
    if (auto left = leave_here(d, address); !left) diag("chat " + address, "the copy from before: " + left.error().message);
}

}  // namespace

Result<void> move_chat_table(const fs::path& copy, const fs::path& target, Env& env) {
    const auto from = TRY(chat_paths(copy));
    const auto into = TRY(chat_paths(target));
    if (!present(from.log)) {
        // Marks without messages are worth nothing to the target.
        if (!present(into.meta) && present(from.meta)) (void)rename_over(from.meta, into.meta);
        return {};
    }
    if (!present(into.log)) {
        TRY(rename_over(from.log, into.log));
        if (!present(into.meta) && present(from.meta)) (void)rename_over(from.meta, into.meta);
        return {};
    }
    TRY(merge_into(from, into, env));
    std::error_code ec;
    fs::remove(from.log, ec);
    fs::remove(from.meta, ec);
    return {};
}

void settle_chats(Daemon& d) {
    const std::string me = d.user_did();
    const std::vector<space::Found> own = space::all(d.dir(), d.env());
    fill_with(d, own, me);
    // Copies become own chats only where the person's home is held.
    const bool home_here = std::any_of(own.begin(), own.end(), [](const auto& found) { return found.second.home; });
    if (!home_here) return;
    for (const auto& copy : space::replicas(d.dir(), d.env()))
        if (copy.second.chat && copy.second.replica) settle_copy(d, own, copy, me);
}

}  // namespace tarnwick::daemon
