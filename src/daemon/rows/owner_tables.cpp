/*
 * Reads and writes the rows of a space's tables for its owner, here or at another device that
 * keeps the space whole. Both paths check names first, then let own_and_live and large_away tell
 * where the table lives: one held here goes through cells, with_log or write_row_as, while a large
 * one left to others becomes a KV line handed to an AtKeeper. The plain functions pass at_keeper
 * for that, which finds the keeping doors, signs in and tries them in turn. Text made from a local
 * log is kept under a stamp, so an unchanged table need not be rendered again.
 */
#include "daemon/rows/owner_tables.hpp"

#include <memory>
#include <set>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/table_reads.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "peer/envelope.hpp"
#include "peer/locators.hpp"
#include "peer/reach.hpp"
#include "peer/verbs.hpp"
#include "model/row_auth.hpp"
#include "rows/row_readers.hpp"
#include "store/shelf.hpp"
#include "store/walk.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

// Stops at the first bad byte. "KV.DEL a" passes; "a  b" fails at index 2, where the byte before
// is a blank too; "KV.LIST " fails at index 7, because a blank may not be the last byte.
Result<void> line_ok(std::string_view line) {
    bool ok = !line.empty();
    for (std::size_t i = 0; ok && i < line.size(); ++i) {
        // Read as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 letter are
        // negative, would fall below 0x20 and be refused.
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
        // An error, a 503 or a 504 moves on to the next door; any other status ends the search,
        // refusals included. With doors giving an error, 503 and 404, the 404 is returned and
        // later doors are not asked. The errors are dropped, so the caller learns only that none
        // answered.
        if (!reply || reply->status == 503 || reply->status == 504) continue;
        return std::move(*reply);
    }
    return std::nullopt;
}

Result<std::vector<KeepingDoor>> keeping_doors(Daemon& d, std::string_view address) {
    // A device that holds the space only on demand says so in its door row.
    const auto rows = from_log(d, address, [](const store::Store& log) { return space::doors_in(log); });
    // Door rows name devices while doors_of gives ways, so the on-demand devices are first turned
    // into the ways that belong to them. The ways left over keep the order doors_of gave them.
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
    // Grouping comes after the skipping, so a device whose ways were all skipped gets no door.
    // Each group takes its name from its first way.
    for (auto& group : peer::by_device(ways)) {
        std::string name = peer::device_key(group.front());
        doors.push_back(KeepingDoor{std::move(name), std::move(group)});
    }
    return doors;
}

AskDoor door_asker(Daemon& d, std::string_view address) {
    // A missing space key is not reported at once: the returned asker gives the key's error for
    // each door it is asked about, and under first_answer that comes out as no answer.
    auto key = space_cap(d, address);
    if (!key)
        return [error = key.error()](const KeepingDoor&, const std::string&, std::string_view) -> Result<KeeperReply> {
            return std::unexpected(error);
        };
    const Signer who = signer(d);
    auto peer_signer = std::make_shared<const peer::Signer>(peer::Signer{who.did, who.delegation, who.key});
    // The asker can outlive this call, so it holds its own address and key and a share of the
    // signer. The daemon is held by reference and must outlive it.
    return [&d, address = std::string(address), key = std::move(*key), peer_signer](
               const KeepingDoor& door, const std::string& line, std::string_view body) -> Result<KeeperReply> {
        auto reached = peer::reach(door.ways, address, {key}, peer_signer, daemon_link(d));
        if (!reached) return std::unexpected(Error(reached.error()));
        // The token comes from the other device and joins the line after line_ok has run, so it is
        // checked by itself first. With the token abc, "KV.DEL k" goes out as "KV.DEL k s:abc".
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
    // Checked before the doors are looked up, so a bad line comes back as an error of its own and
    // is not taken for a door that gave no answer.
    TRY(line_ok(line));
    const auto doors = TRY(keeping_doors(d, address));
    return first_answer(doors, std::string(line), body, door_asker(d, address));
}

Result<ordered_json> table_rows(Daemon& d, std::string_view address, std::string_view table) {
    return table_rows_with(d, address, table, [&d, address](const std::string& line, std::string_view body) {
        return at_keeper(d, address, line, body);
    });
}

namespace {

// One of the person's own spaces served here: it is no copy, so no table
// of it stays away and this device writes it, and the live map says so
// without a record read from the disk.
bool own_and_live(Daemon& d, std::string_view address) {
    // False also for an own space that is not live here; the callers then go by large_away and,
    // for a write, space_written.
    const auto live = live_space(d, address);
    return live && live->space.read([](const space::Space& record) { return !record.replica.has_value(); });
}

// The ops of a large table left to others, as a keeping device lists them.
Result<std::vector<store::Op>> listed_away(Daemon& d, std::string_view address, std::string_view table,
                                           std::string_view prefix, const AtKeeper& ask) {
    // Three outcomes are kept apart: a request that failed, no door that answered, and a status
    // other than 200. The text of the last becomes the error message, so its bad UTF-8 bytes are
    // replaced.
    const auto reply = TRY(ask("KV.LIST " + door::wire_key(prefix), {}));
    if (!reply) return fail(ErrorKind::unavailable, "this table is kept on another device, and none is answering");
    if (reply->status != 200) return fail(ErrorKind::unavailable, utf8_replace_bad_bytes(reply->body));
    auto ops = listed_ops(reply->body);
    if (!ops) {
        say_once(d, address, "a keeping device's rows of " + std::string(table) + " do not read: " +
                                 ops.error().message);
        return std::unexpected(ops.error());
    }
    return std::move(*ops);
}

}  // namespace

namespace {

// A table's rows of one space in one form; a table's name holds no line
// break.
std::string answer_key(std::string_view address, std::string_view table, RowsForm form) {
    // The line breaks keep an address and a table from running together into another pair's key.
    // The form is part of the key because one table's JSON and CSV texts differ.
    std::string key(form == RowsForm::json ? "table json\n" : "table csv\n");
    key += address;
    key += '\n';
    key += table;
    return key;
}

// Call it with the log locked: the op count, next_seq and hlc belong together only while no write
// can come between them.
AnswerStamp stamp_of(const store::Store& log, std::uint64_t change_seq) {
    return AnswerStamp{&log, log.ops().size(), log.next_seq(), log.hlc(), change_seq};
}

}  // namespace

Result<ordered_json> table_rows_with(Daemon& d, std::string_view address, std::string_view table, const AtKeeper& ask) {
    if (!door::table_path_ok(table)) return fail(ErrorKind::not_found, "no table has that name");
    const std::string prefix = door::table_key(table);
    if (!own_and_live(d, address) && large_away(d, address, table)) {
        const auto ops = TRY(listed_away(d, address, table, prefix, ask));
        return rows_of(ops, prefix);
    }
    // cells gives copies with their full keys, so rows_of takes the same prefix as for a listed
    // table, and it runs after the store's lock is released.
    const auto ops = TRY(cells(d, address, prefix));
    return rows_of(ops, prefix);
}

Result<std::string> table_rows_text(Daemon& d, std::string_view address, std::string_view table, RowsForm form) {
    return table_rows_text_with(d, address, table, form, [&d, address](const std::string& line, std::string_view body) {
        return at_keeper(d, address, line, body);
    });
}

Result<std::string> table_rows_text_with(Daemon& d, std::string_view address, std::string_view table, RowsForm form,
                                         const AtKeeper& ask) {
    if (!door::table_path_ok(table)) return fail(ErrorKind::not_found, "no table has that name");
    const std::string prefix = door::table_key(table);
    const auto render = [&](std::span<const store::OpRef> ops, std::string_view presented) {
        return form == RowsForm::json ? rows_json_text(ops, prefix, presented) : rows_csv_text(ops, prefix, presented);
    };
    if (!own_and_live(d, address) && large_away(d, address, table)) {
        const auto ops = TRY(listed_away(d, address, table, prefix, ask));
        // The refs are taken from ops, which has to stay alive until the text is made. Nothing is
        // put in front of the listed keys, and the text is not kept, as there is no local log to
        // stamp it with.
        std::vector<store::OpRef> refs;
        refs.reserve(ops.size());
        for (const auto& op : ops) refs.push_back(op.ref());
        return render(refs, {});
    }
    // Read before the log, so that a change told while the answer is made
    // leaves it kept under a counter already passed.
    const std::uint64_t change_seq = d.feed().change_seq.load();
    const std::string key = answer_key(address, table, form);
    KeptAnswers& kept = d.caches().answers;
    std::string out;
    const auto written = with_log(d, address, prefix,
                                  [&](const store::Store* log, std::string_view within, std::string_view presented) {
                                      // Without a log the table has no rows here: the empty form
                                      // is rendered but not kept, since there is no store to
                                      // stamp.
                                      if (!log) {
                                          out = render({}, presented);
                                          return;
                                      }
                                      // The store stays locked from the stamp to the keeping, so
                                      // rows and stamp match. Say change_seq was 7 when read and
                                      // turns 8 during the rendering: the text is kept under 7,
                                      // and the next request comes with 8 and renders anew.
                                      const AnswerStamp stamp = stamp_of(*log, change_seq);
                                      if (auto answer = kept.find(key, stamp)) {
                                          out = std::move(*answer);
                                          return;
                                      }
                                      out = render(log->list(within), presented);
                                      kept.keep(key, stamp, out);
                                  });
    if (!written) return std::unexpected(written.error());
    return out;
}

std::vector<std::string> tables_of(Daemon& d, std::string_view address) {
    // An own space is looked for before a copy; when both lookups fail the answer is an empty
    // list, not an error.
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (!kept) return {};
    const auto found = store::sync::tables_on_disk(kept->folder, links_of(d, address));
    return {found.begin(), found.end()};
}

bool row_id_ok(std::string_view id) {
    // The limit counts bytes, not letters: 64 two-byte letters just fit, 65 do not. A blank or a
    // single "/" at the end passes, while "/a" and "a//b" are refused.
    if (id.empty() || id.size() > 128 || id.front() == '/' || id.find("//") != std::string_view::npos) return false;
    for (const char c : id) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

namespace {

constexpr std::string_view k_table_name_rule =
    "a table is named by its path: folders and a name of 1–64 characters, none starting with a dot";

// Whether the author a row's id names is the person: their identity is
// "did:dht:" and the author, byte for byte.
bool authored_by_person(Daemon& d, std::string_view author) {
    return "did:dht:" + std::string(author) == d.user_did();
}

}  // namespace

Result<void> write_table_row(Daemon& d, std::string_view address, std::string_view table, std::string_view id,
                             std::optional<std::string_view> cells, std::optional<std::string_view> label) {
    return write_table_row_with(d, address, table, id, cells, label,
                                [&d, address](const std::string& line, std::string_view body) {
                                    return at_keeper(d, address, line, body);
                                });
}

Result<void> write_table_row_with(Daemon& d, std::string_view address, std::string_view table, std::string_view id,
                                  std::optional<std::string_view> cells, std::optional<std::string_view> label,
                                  const AtKeeper& ask) {
    if (!row_id_ok(id)) return fail(ErrorKind::invalid, "bad row id");
    if (!door::table_path_ok(table)) return fail(ErrorKind::invalid, std::string(k_table_name_rule));
    // Worked out once, because both the right to write and the place of the table depend on it.
    const bool own_live = own_and_live(d, address);
    if (const auto author = roles::chat_row_author(table, id)) {
        // A chat row is its author's alone, whoever holds the space.
        if (label || !authored_by_person(d, *author)) return fail(ErrorKind::invalid, "a chat's row is its author's alone");
    } else {
        // A live own space needs no further leave; for another one space_written must agree first.
        // The signed author is checked after that, in either case.
        if (!own_live) TRY(space_written(d, address));
        if (const auto signer = roles::signed_row_author(table, id); signer && (label || !authored_by_person(d, *signer)))
            return fail(ErrorKind::invalid, "a signed table's row is its author's alone: its id begins with their ID");
    }
    const std::string key = door::table_key(table) + std::string(id);
    if (!own_live && large_away(d, address, table)) {
        // Whether cells are given picks the verb, not their length: an empty text still goes out
        // as KV.PUT, and only none makes a KV.DEL, whose body is empty.
        const std::string line = (cells ? "KV.PUT " : "KV.DEL ") + door::wire_key(key);
        const auto reply = TRY(ask(line, cells.value_or(std::string_view{})));
        if (!reply) return fail(ErrorKind::unavailable, "this table is kept on another device, and none is answering");
        if (reply->status != 200) return fail(ErrorKind::unavailable, utf8_replace_bad_bytes(reply->body));
        return {};
    }
    // Reached for a live own space however large the table is, and otherwise for a table that
    // large_away does not leave to others.
    return write_row_as(d, address, key, cells, label);
}

}  // namespace tarnwick::daemon
