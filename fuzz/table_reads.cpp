// What the rows area reads of tables other devices wrote: a `_files`
// store's operations as file rows and as the table rows reconciliation acts
// on, a keeping device's answer to KV.LIST as the owner's rows, and those
// rows as CSV. Whatever the bytes, nothing fails loudly, a table row names
// a table log outside every link, every CSV line ends with CR LF, and the
// rows written from their stored text are the tree's bytes.

#include <string>

#include "daemon/rows/table_reads.hpp"
#include "fuzz_util.hpp"
#include "store/walk.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_table_reads {

namespace {
// A door answer is bounded by the peer transport's reply reader; 1 MiB
// keeps the fuzzer's runs short and still holds many ops.
constexpr std::size_t k_max_input = 1 << 20;
constexpr std::string_view k_prefix = "t/tasks/";
}  // namespace

TARNWICK_FUZZ_TARGET(table_reads) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);

    // A text copied out as it stands is what the writer gives for it.
    if (daemon::as_dumped(text)) {
        const auto read = parse_ordered_json_strict(text);
        fuzz::require(read && to_compact(*read) == text, "stored text: copied out though the writer differs");
    }

    // Any JSON handed to the CSV writer.
    if (const auto value = parse_ordered_json_strict(text)) {
        const std::string csv = daemon::rows_csv(*value);
        fuzz::require(csv.starts_with("id") && csv.ends_with("\r\n"), "csv: a line without its end");
    }

    const auto ops = daemon::listed_ops(text);
    if (!ops) return 0;

    // The same list as the rows of a `_files` table.
    std::vector<store::OpRef> refs;
    for (const auto& op : *ops) refs.push_back(op.ref());
    std::vector<std::string> unread;
    const auto rows = daemon::file_rows_of(refs, &unread);
    std::size_t values = 0;
    for (const auto& op : *ops) values += op.value ? 1 : 0;
    fuzz::require(rows.size() + unread.size() == values, "file rows: a value neither read nor set aside");
    for (const auto& row : rows) {
        const auto again = store::sync::FileOp::parse(row.op.to_text());
        fuzz::require(again && *again == row.op, "file rows: a row that does not read back");
    }
    space::Links links;
    links["Linked"] = space::Link{true, 0, {}, {}};
    for (const auto& [name, row] : daemon::table_rows_in(rows, links)) {
        const std::string path = name + ".table.jsonl";
        fuzz::require(store::sync::table_of(path) == name, "table rows: a name that is no table log's");
        fuzz::require(!space::link_over(links, path), "table rows: a table inside a linked folder");
    }

    // The same list as a keeping device's answer.
    const auto shown = daemon::rows_of(*ops, k_prefix);
    fuzz::require(shown.is_object() && shown.size() == 1 && shown["rows"].is_array(), "rows: not one list");
    for (const auto& row : shown["rows"]) {
        const auto id = row["id"].get<std::string>();
        fuzz::require(!id.starts_with('_'), "rows: a hidden id shown");
    }
    const std::string csv = daemon::rows_csv(shown["rows"]);
    fuzz::require(csv.starts_with("id") && csv.ends_with("\r\n"), "csv: a line without its end");
    // Written from the stored text, the same bytes as from the tree.
    fuzz::require(daemon::rows_json_text(refs, k_prefix) == to_compact(shown), "rows: the text differs from the tree");
    fuzz::require(daemon::rows_csv_text(refs, k_prefix) == csv, "csv: the text differs from the tree");
    return 0;
}

}  // namespace tarnwick::fuzz::target_table_reads
