#include "daemon/rows/owner_tables.hpp"

#include "daemon/daemon.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/table_reads.hpp"
#include "daemon/spaces/spaces.hpp"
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

// Seam: the ways of a space's door rows by device (`ways_in`,
// `doors_by_device`) and the ways for requests (`doors_of`) come with the
// ways of a space, built with the second part of the peer transport.
Result<std::vector<KeepingDoor>> keeping_doors(Daemon&, std::string_view) {
    return seam("the ways to the devices that keep a space (ways_in, doors_of) come with the ways of a space, "
                "which are not built yet");
}

// Seam: one request at a device (`at_device`, with the space's key and this
// device's signer) comes with the second part of the peer transport.
AskDoor door_asker(Daemon&, std::string_view) {
    return [](const KeepingDoor&, const std::string&, std::string_view) -> Result<KeeperReply> {
        return seam("one request at another device (at_device) comes with the ways of a space, which are not "
                    "built yet");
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
