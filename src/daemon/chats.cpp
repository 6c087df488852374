#include "daemon/chats.hpp"

#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/spaces.hpp"
#include "daemon/sweeps.hpp"
#include "door/shelf.hpp"
#include "model/space_list.hpp"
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
    return {};
}

// Pass 1: own chat spaces whose record names nobody.
void fill_with(Daemon& d) {
    auto listed = space::all(d.dir());
    if (!listed) {
        if (listed.error().kind != ErrorKind::not_built) diag("daemon", listed.error().message);
        return;
    }
    const std::string me = d.user_did();
    for (auto& space : *listed) {
        if (!space.record.chat || !space.record.with.empty()) continue;
        auto members = member_dids(d, space.address);
        if (!members) continue;  // unreadable members leave the record alone
        std::vector<std::string> with;
        for (auto& did : *members)
            if (did != me) with.push_back(std::move(did));
        if (with.empty()) continue;
        space.record.with = std::move(with);
        if (auto saved = save_space_record(space.folder, space.record); !saved)
            diag("chat " + space.address, saved.error().message);
    }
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
    fill_with(d);
    // Pass 2 turns copies of other people's chats into own chat spaces; it
    // needs the home held here and the copies kept, which spaces at run
    // time provide. Until they exist there is no copy to settle.
    auto copies = replica_addresses(d);
    if (!copies && copies.error().kind != ErrorKind::not_built) diag("daemon", copies.error().message);
}

}  // namespace tarnwick::daemon
