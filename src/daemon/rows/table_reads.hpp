#pragma once
// What the rows area reads of tables that other devices wrote, kept pure so
// that it is fuzzed on its own: the rows of `_files` as file rows, the
// table rows among them as reconciliation reads them, a keeping device's
// answer to KV.LIST, a table's rows as the owner sees them, and their CSV,
// either built as a tree or written out from the rows' stored text.
//
// Pure: no store, no clock, no lock; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "store/op.hpp"
#include "store/sync_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// A file row as read back: its path, the hlc of its row, its value.
struct FileRow {
    std::string path;
    std::uint64_t hlc = 0;
    store::sync::FileOp op;
};
// The file row of one op of a `_files` store: none for a deletion, and
// none for a value that does not read as a `FileOp`, whose key goes to
// `unread`.
std::optional<FileRow> file_row_of(const store::OpRef& op, std::vector<std::string>* unread = nullptr);
// `file_row_of` of each op, in their order.
std::vector<FileRow> file_rows_of(std::span<const store::OpRef> ops, std::vector<std::string>* unread = nullptr);

// A table row as reconciliation reads it: the hlc of its row and whether
// it says the table was removed.
struct TableRow {
    std::uint64_t hlc = 0;
    bool del = false;
    bool operator==(const TableRow&) const = default;
};
// Table name -> its row: the file rows marked `table` whose path is a table
// log (`sync::table_of`) outside every linked folder.
std::map<std::string, TableRow> table_rows_in(std::span<const FileRow> rows, const space::Links& links);
// Adds `row` to `rows` as `table_rows_in` would; a later row of a name wins.
void add_table_row(std::map<std::string, TableRow>& rows, const FileRow& row, const space::Links& links);

// The ops a keeping device answered to KV.LIST: a JSON list of ops; the
// reader's error for anything else.
Result<std::vector<store::Op>> listed_ops(std::string_view body);
// {"rows": [{"cells": <value>, "id": <key after the prefix>}, ...]} in the
// ops' order, leaving out ids beginning with "_", deletions, ops outside
// the prefix and values that are not JSON.
ordered_json rows_of(std::span<const store::Op> ops, std::string_view prefix);
// The rows as CSV: "id" and then the sorted union of the cells' names; a
// cell is quoted (quotes doubled) when it holds a comma, a double quote, CR
// or LF; every line ends with CR LF. Anything but a list gives the header
// alone.
std::string rows_csv(const ordered_json& rows);

// Whether the text is exactly what reading it (a repeated member refused)
// and writing it compactly gives back, so that it can be copied out as it
// stands. False where unsure, and the caller reads and writes it: a number
// with a fraction or an exponent that the writer spells otherwise, an
// integer of more than 18 digits, nesting deeper than 64.
bool as_dumped(std::string_view text);
// The same bytes as `to_compact(rows_of(ops, prefix))` and as `rows_csv`
// of its rows, without the tree: a row whose stored text is `as_dumped` is
// copied out, any other read and written again. Each op's key is
// `presented` followed by the op's own key (a table's store holds its keys
// without the table key). A table of a thousand rows was read a thousand
// times a second as a tree.
std::string rows_json_text(std::span<const store::OpRef> ops, std::string_view prefix, std::string_view presented = {});
std::string rows_csv_text(std::span<const store::OpRef> ops, std::string_view prefix, std::string_view presented = {});

}  // namespace tarnwick::daemon
