// The hand-copied code of a 32-byte secret: separators, case and the look-
// alike letters are forgiven, so the text need not come back the same, but
// the code written from the bytes must read back to the same bytes.

#include "fuzz_util.hpp"
#include "substrate/text.hpp"

namespace tarnwick::fuzz::target_handwritten {

namespace {
// A person types or pastes the code into a form field; 1 KiB is far more
// than the 75 characters of a code with any spacing.
constexpr std::size_t k_max_input = 1024;
}  // namespace

TARNWICK_FUZZ_TARGET(handwritten) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto bytes = hail::base32::from_handwritten(fuzz::text_of(data, size));
    if (!bytes) return 0;
    const auto code = hail::base32::handwritten(*bytes);
    fuzz::require(code.size() == 75, "handwritten: code is not 75 characters");
    const auto again = hail::base32::from_handwritten(code);
    fuzz::require(again && *again == *bytes, "handwritten: code does not read back to its bytes");
    return 0;
}

}  // namespace tarnwick::fuzz::target_handwritten
