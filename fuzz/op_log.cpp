// A whole log file as the store opens it: every line an op, a torn last
// line dropped. What is read writes back to a log that reads the same.

#include <string>

#include "fuzz_util.hpp"
#include "store/log_reader.hpp"
#include "store/store.hpp"

namespace {
// Logs are read whole from disk with no cap of their own; the fuzzer's
// lengths stay far below this, which only keeps a run's memory bounded.
constexpr std::size_t k_max_input = 8'392'704;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto ops = store::read_log(text);

    // Opening a store reads the file in place behind zero padding.
    std::string padded(text);
    padded.append(store::k_op_read_padding, '\0');
    const auto parsed = store::parse_log(std::string_view(padded.data(), size), true);
    const auto unpadded = store::parse_log(text, false);
    fuzz::require(parsed.has_value() == unpadded.has_value(), "log: padded and plain parsing disagree");
    if (parsed) {
        fuzz::require(parsed->ops == unpadded->ops && parsed->whole_bytes == unpadded->whole_bytes &&
                          parsed->torn == unpadded->torn,
                      "log: padded and plain parsing read differently");
        fuzz::require(parsed->whole_bytes <= size, "log: whole lines end past the bytes");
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
    const auto view = store::view_of(*ops);
    for (const auto& [key, op] : view) fuzz::require(key == op->key, "log: view keyed by another key");
    return 0;
}
