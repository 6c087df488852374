// Op lists as devices exchange them: a JSON array of ops. The fast and the
// portable reader must agree, and a list read writes back to one that reads
// the same.

#include <string>

#include "fuzz_util.hpp"
#include "store/op.hpp"

namespace tarnwick::fuzz::target_op_list {

namespace {
// An op list arrives as a door request body, at most 8 MiB and 4 KiB.
constexpr std::size_t k_max_input = 8'392'704;
}  // namespace

TARNWICK_FUZZ_TARGET(op_list) {
    using namespace tarnwick;
    using store::OpReader;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto fast = store::read_op_list_with(OpReader::fast, text);
    const auto portable = store::read_op_list_with(OpReader::portable, text);
    fuzz::require(fast.has_value() == portable.has_value(), "op list: the two readers disagree on acceptance");
    if (!fast) return 0;
    fuzz::require(*fast == *portable, "op list: the two readers read different ops");
    const auto plain = store::read_op_list(text);
    fuzz::require(plain.has_value() && *plain == *fast, "op list: the default reader reads otherwise");

    std::string written = "[";
    for (std::size_t i = 0; i < fast->size(); ++i) {
        if (i) written += ',';
        (*fast)[i].append_json_text(written);
    }
    written += ']';
    const auto again = store::read_op_list(written);
    fuzz::require(again.has_value(), "op list: its own text is refused");
    fuzz::require(*again == *fast, "op list: its own text reads to other ops");
    return 0;
}

}  // namespace tarnwick::fuzz::target_op_list
