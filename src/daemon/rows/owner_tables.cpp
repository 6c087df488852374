#include "daemon/rows/owner_tables.hpp"

#include <memory>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/table_reads.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "peer/envelope.hpp"
#include "peer/locators.hpp"
#include "peer/reach.hpp"
#include "peer/verbs.hpp"
#include "rows/row_readers.hpp"
#include "store/shelf.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

Result<void> line_ok(std::string_view line) {
    bool ok = !line.empty();
    for (std::size_t i = 0; ok && i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x20 || b == 0x7f) ok = false;
        // A blank only between two words.
        else if (b == 0x20) ok = i > 0 && i + 1 < line.size() && line[i - 1] != ' ';
    }
    if (!ok) return fail(ErrorKind::invalid, "a line for another device holds an empty word or a control character");
    return {};
}

std::optional<KeeperReply> first_answer(std::span<const KeepingDoor> doors, const std::string& line,
                                        std::string_view body, const AskDoor& ask) {
    for (const auto& door : doors) {
        auto reply = ask(door, line, body);
        if (!reply || reply->status == 503 || reply->status == 504) continue;
        return std::move(*reply);
    }
    return std::nullopt;
}

Result<std::vector<KeepingDoor>> keeping_doors(Daemon& d, std::string_view address) {
    // A device that holds the space only on demand says so in its door row.
    const auto rows = from_log(d, address, [](const store::Store& log) { return space::doors_in(log); });
    std::set<std::string, std::less<>> on_demand_only;
    for (const auto& [name, row] : rows)
        if (row.keeps == false) on_demand_only.insert(name);
    std::set<std::string, std::less<>> skipped;
    for (const auto& entry : ways_in(d, address, address))
        if (on_demand_only.contains(entry.device_id)) skipped.insert(entry.way);
    std::vector<std::string> ways;
    for (auto& way : doors_of(d, address))
        if (!skipped.contains(way)) ways.push_back(std::move(way));
    std::vector<KeepingDoor> doors;
    for (auto& group : peer::by_device(ways)) {
        std::string name = peer::device_key(group.front());
        doors.push_back(KeepingDoor{std::move(name), std::move(group)});
    }
    return doors;
}

AskDoor door_asker(Daemon& d, std::string_view address) {
    auto key = space_cap(d, address);
    if (!key)
        return [error = key.error()](const KeepingDoor&, const std::string&, std::string_view) -> Result<KeeperReply> {
            return std::unexpected(error);
        };
    const Signer who = signer(d);
    auto peer_signer = std::make_shared<const peer::Signer>(peer::Signer{who.did, who.delegation, who.key});
    return [&d, address = std::string(address), key = std::move(*key), peer_signer](
               const KeepingDoor& door, const std::string& line, std::string_view body) -> Result<KeeperReply> {
        auto reached = peer::reach(door.ways, address, {key}, peer_signer, daemon_link(d));
        if (!reached) return std::unexpected(Error(reached.error()));
        if (auto token = peer::line_word(reached->hello.token, "a session token"); !token)
            return std::unexpected(token.error());
        auto reply = peer::envelope_within(reached->way, address, key, line + " s:" + reached->hello.token, body,
                                           peer::k_envelope_secs);
        if (!reply) return std::unexpected(Error(reply.error()));
        return KeeperReply{reply->status, std::move(reply->body)};
    };
}

Result<std::optional<KeeperReply>> at_keeper(Daemon& d, std::string_view address, std::string_view line,
                                             std::string_view body) {
    TRY(line_ok(line));
    const auto doors = TRY(keeping_doors(d, address));
    return first_answer(doors, std::string(line), body, door_asker(d, address));
}

Result<ordered_json> table_rows(Daemon& d, std::string_view address, std::string_view table) {
    return table_rows_with(d, address, table, [&d, address](const std::string& line, std::string_view body) {
        return at_keeper(d, address, line, body);
    });
}

Result<ordered_json> table_rows_with(Daemon& d, std::string_view address, std::string_view table, const AtKeeper& ask) {
    if (!door::table_path_ok(table)) return fail(ErrorKind::not_found, "no table has that name");
    const std::string prefix = door::table_key(table);
    if (large_away(d, address, table)) {
        const auto reply = TRY(ask("KV.LIST " + door::wire_key(prefix), {}));
        if (!reply)
            return fail(ErrorKind::unavailable, "this table is kept on another device, and none is answering");
        if (reply->status != 200) return fail(ErrorKind::unavailable, utf8_replace_bad_bytes(reply->body));
        auto ops = listed_ops(reply->body);
        if (!ops) {
            say_once(d, address, "a keeping device's rows of " + std::string(table) + " do not read: " +
                                     ops.error().message);
            return std::unexpected(ops.error());
        }
        return rows_of(*ops, prefix);
    }
    const auto ops = TRY(cells(d, address, prefix));
    return rows_of(ops, prefix);
}

}  // namespace tarnwick::daemon
