// A whole log file as the store opens it: every line an op, a torn last
// line dropped. What is read writes back to a log that reads the same.

#include <set>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "store/log_reader.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz::target_op_log {

namespace {
// Logs are read whole from disk with no cap of their own; the fuzzer's
// lengths stay far below this, which only keeps a run's memory bounded.
constexpr std::size_t k_max_input = 8'392'704;
}  // namespace

// The ops of a log text and the shape of its end, as parse_log reads them.
struct Read {
    std::vector<tarnwick::store::Op> ops;
    tarnwick::store::LogShape shape;
};

tarnwick::store::StoreResult<Read> read_all(std::string_view text, std::size_t readable_after) {
    Read out;
    auto shape = tarnwick::store::parse_log(text, readable_after,
                                            [&](const tarnwick::store::OpRef& op) { out.ops.emplace_back(op); });
    if (!shape) return std::unexpected(shape.error());
    out.shape = *shape;
    return out;
}

TARNWICK_FUZZ_TARGET(op_log) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto ops = store::read_log(text);

    // Lines are read in place behind padding where the buffer has it.
    std::string padded(text);
    padded.append(store::k_op_read_padding, '\0');
    const auto parsed = read_all(std::string_view(padded.data(), size), store::k_op_read_padding);
    const auto unpadded = read_all(text, 0);
    fuzz::require(parsed.has_value() == unpadded.has_value(), "log: padded and plain parsing disagree");
    if (parsed) {
        fuzz::require(parsed->ops == unpadded->ops && parsed->shape.whole_bytes == unpadded->shape.whole_bytes &&
                          parsed->shape.torn == unpadded->shape.torn,
                      "log: padded and plain parsing read differently");
        fuzz::require(parsed->shape.whole_bytes <= size, "log: whole lines end past the bytes");
        fuzz::require(!ops || *ops == parsed->ops, "log: read_log and parse_log read differently");
    }
    if (!ops) {
        fuzz::require(!ops.error().text().empty(), "log: refusal without a text");
        return 0;
    }
    std::string written;
    for (const auto& op : *ops) written += store::line_of(op);
    const auto again = store::read_log(written);
    fuzz::require(again.has_value(), "log: its own lines are refused");
    fuzz::require(*again == *ops, "log: its own lines read back to other ops");

    // The index of the store's memory: one winner per key, each under its
    // own key, the winner by the rule.
    store::Arena arena;
    store::Names names;
    store::Slots slots;
    for (const auto& op : *ops) slots.push_back(store::slot_of(op, arena, names));
    store::KeyIndex index;
    index.build(slots, names);
    std::set<std::string_view> keys;
    for (const auto& op : *ops) keys.insert(op.key);
    fuzz::require(index.size() == keys.size(), "log: index holds another number of keys");
    for (const auto& op : *ops) {
        const auto winner = index.find(op.key, slots);
        fuzz::require(winner.has_value(), "log: a key without its winner");
        fuzz::require(slots[*winner].key_text() == op.key, "log: index keyed by another key");
        fuzz::require(!store::wins_over(op, slots[*winner].ref(names)), "log: an op beats the key's winner");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_op_log
