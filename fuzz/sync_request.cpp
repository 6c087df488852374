// A SYNC request as the door reads it: the line's mark, shelf word and
// library frame word, and the body's operations, one JSON object a line.
// Every operation read back must write out and read again as itself.

#include "door/line.hpp"
#include "door/sync_exchange.hpp"
#include "fuzz_util.hpp"
#include "store/op.hpp"
#include "store/shelf.hpp"

namespace tarnwick::fuzz::target_sync_request {

TARNWICK_FUZZ_TARGET(sync_request) {
    using namespace tarnwick;
    using namespace tarnwick::door;
    if (size > 262'144) return -1;
    const auto raw = fuzz::text_of(data, size);
    const Request request = split_request(raw);
    const Line line = Line::parse(request.line);
    const std::uint64_t mark = sync_mark(line.words.empty() ? std::string_view{} : line.words.front());
    if (mark != 0 && mark != k_push_only)
        fuzz::require(!line.words.empty() && line.words.front().find_first_not_of(" +0123456789\t") ==
                                                 std::string_view::npos,
                      "sync_mark: a mark from a word that is no number");
    if (auto shelf = sync_shelf(line.words)) {
        if (const auto* table = std::get_if<Shelf::Table>(&shelf->value))
            fuzz::require(table_path_ok(table->name), "sync_shelf: a table the name check refuses");
    }
    if (line.d && library_frame_ok(*line.d))
        fuzz::require(line.d->size() <= 64 && line.d->find('/') == std::string_view::npos,
                      "library_frame_ok: took a path");
    for (const store::Op& op : sync_ops(request.body)) {
        auto again = store::read_op(op.to_json_text());
        fuzz::require(again.has_value(), "sync_ops: an op that does not read back");
        fuzz::require(*again == op, "sync_ops: an op that reads back otherwise");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_sync_request
