#pragma once
// A space's tables as the owner reads them: the rows of one table, read
// here or, for a large table this device leaves to others, asked of a
// device that keeps the space whole; one door request at such a device;
// and the rows as CSV (`rows_csv`, table_reads.hpp).
//
// Blocking: from the blocking pool, never a thread of the runtime or of
// the peer transport (the requests to other devices wait for their
// answers). The live row log's lock is held only while its door rows are
// read; the devices are asked one after another, never two at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A door's reply as `at_keeper` hands it on.
struct KeeperReply {
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const KeeperReply&) const = default;
};
// One device whose door keeps the space whole: its door name and its ways,
// best first.
struct KeepingDoor {
    std::string name;
    std::vector<std::string> ways;
};
// Sends the line (its sign-in word added on the way) and the body to one
// door over its ways; the way's or the sign-in's error when it gave no
// answer.
using AskDoor = std::function<Result<KeeperReply>(const KeepingDoor& door, const std::string& line, std::string_view body)>;
// One request at a keeping device: none when none answered.
using AtKeeper = std::function<Result<std::optional<KeeperReply>>(const std::string& line, std::string_view body)>;

// The line as a door request sends it: words of no blank, no control
// character and no DEL, one blank between them; else "a line for another
// device holds an empty word or a control character".
Result<void> line_ok(std::string_view line);
// Asks the doors in order until one answers with a status other than 503
// or 504 (a door busy or waiting counts as no answer); none when none did.
std::optional<KeeperReply> first_answer(std::span<const KeepingDoor> doors, const std::string& line,
                                        std::string_view body, const AskDoor& ask);

// The space's doors that keep it whole, with their ways, in the order the
// space's ways are tried; this device's own door left out, and the doors
// whose rows say they hold the space only on demand.
Result<std::vector<KeepingDoor>> keeping_doors(Daemon& d, std::string_view address);
// Asks one door over its ways with the space's key, signed in as this
// device: the ways raced, a sign-in on the one that answered, then the
// line with its session word.
AskDoor door_asker(Daemon& d, std::string_view address);
// `line_ok`, then `first_answer` over `keeping_doors` with `door_asker`.
Result<std::optional<KeeperReply>> at_keeper(Daemon& d, std::string_view address, std::string_view line,
                                             std::string_view body);

// {"rows": [{"cells": ..., "id": ...}, ...]} of the table, in key order:
// "no table has that name" for a name the door's table rule refuses; for a
// large table left to others, its rows as a keeping device lists them
// ("this table is kept on another device, and none is answering", or the
// device's own text for a status other than 200, or the reader's error for
// an answer that is no list of operations, said once on standard error).
Result<ordered_json> table_rows(Daemon& d, std::string_view address, std::string_view table);
// The same with the keeping device asked through `ask`.
Result<ordered_json> table_rows_with(Daemon& d, std::string_view address, std::string_view table, const AtKeeper& ask);

// The same rows as the answer's text, as JSON or as CSV (`rows_json_text`,
// `rows_csv_text`), written from the rows' stored text with the table's
// store held; the same refusals. The text of a table read here is kept
// between requests until the table's log or the change feed moves
// (`Caches::answers`, daemon/kept_answers.hpp).
enum class RowsForm { json, csv };
Result<std::string> table_rows_text(Daemon& d, std::string_view address, std::string_view table, RowsForm form);
Result<std::string> table_rows_text_with(Daemon& d, std::string_view address, std::string_view table, RowsForm form,
                                         const AtKeeper& ask);

// The table paths found in the space's folder (the own space, else the copy
// kept here), in byte order; none for an address held nowhere here.
std::vector<std::string> tables_of(Daemon& d, std::string_view address);

// A row id: 1 to 128 bytes, not beginning with "/", no "//", and no control
// character or DEL, so that no id can split a line sent to another device.
bool row_id_ok(std::string_view id);

// Writes one row of a table, or deletes it when `cells` (compact JSON) is
// none, checking in this order: the id ("bad row id"), the table's name, a
// chat's author, that this device writes the space (not for a chat), a
// signed table's author; then a large table left to others goes to a
// keeping device as KV.PUT or KV.DEL (the label never sent), any other
// through `write_row_as` with the label as writer. A refusal writes nothing.
Result<void> write_table_row(Daemon& d, std::string_view address, std::string_view table, std::string_view id,
                             std::optional<std::string_view> cells, std::optional<std::string_view> label);
// The same with the keeping device asked through `ask`.
Result<void> write_table_row_with(Daemon& d, std::string_view address, std::string_view table, std::string_view id,
                                  std::optional<std::string_view> cells, std::optional<std::string_view> label,
                                  const AtKeeper& ask);

}  // namespace tarnwick::daemon
