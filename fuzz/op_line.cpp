// One op as a log line or an element of an op list. The fast reader and the
// portable one must agree on every input; an op read writes back to a line
// that reads to the same op.

#include <cstring>
#include <vector>

#include "fuzz_util.hpp"
#include "store/op.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz::target_op_line {

namespace {
// Op lists arrive in a door request body, at most 8 MiB and 4 KiB whole.
constexpr std::size_t k_max_input = 8'392'704;
}  // namespace

TARNWICK_FUZZ_TARGET(op_line) {
    using namespace tarnwick;
    using store::OpReader;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto fast = store::read_op_with(OpReader::fast, text);
    const auto portable = store::read_op_with(OpReader::portable, text);
    fuzz::require(fast.has_value() == portable.has_value(), "op: the two readers disagree on acceptance");
    if (fast) fuzz::require(*fast == *portable, "op: the two readers read different ops");

    // The padded path reads in place; the padding must not be read as text.
    std::vector<char> padded(size + store::k_op_read_padding, '}');
    if (size) std::memcpy(padded.data(), data, size);
    const auto in_place = store::read_op(std::string_view(padded.data(), size), true);
    fuzz::require(in_place.has_value() == fast.has_value(), "op: padded reading differs");
    if (in_place) fuzz::require(*in_place == *fast, "op: padded reading gives another op");

    if (!fast) {
        fuzz::require(!fast.error().message.empty(), "op: refusal without a message");
        return 0;
    }
    const auto line = fast->to_json_text();
    fuzz::require(store::line_of(*fast) == line + "\n", "op: log line is not the JSON text and a line feed");
    for (const auto reader : {OpReader::fast, OpReader::portable}) {
        const auto again = store::read_op_with(reader, line);
        fuzz::require(again.has_value(), "op: its own line is refused");
        fuzz::require(*again == *fast, "op: its own line reads back to another op");
    }
    (void)fast->verify("space");
    (void)fast->to_json();
    return 0;
}

}  // namespace tarnwick::fuzz::target_op_line
