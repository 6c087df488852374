// The space record file `_meta/space.json`, which other devices and restores
// write. Whatever reads must write back to text that reads to the same
// record, and writing that record again gives the same bytes.

#include "fuzz_util.hpp"
#include "model/space.hpp"

namespace tarnwick::fuzz::target_space_file {

namespace {
// Records are small; a megabyte covers a record with many sessions.
constexpr std::size_t k_max_input = 1 << 20;
}  // namespace

TARNWICK_FUZZ_TARGET(space_file) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto record = space::Space::parse(fuzz::text_of(data, size));
    if (!record) return 0;
    const std::string text = record->to_text();
    const auto again = space::Space::parse(text);
    fuzz::require(again.has_value(), "space file: its own text is refused");
    fuzz::require(*again == *record, "space file: its own text reads to another record");
    fuzz::require(again->to_text() == text, "space file: written twice, the bytes differ");
    for (const auto& s : record->sessions) (void)record->drawer(s.id);
    (void)record->here_since();
    return 0;
}

}  // namespace tarnwick::fuzz::target_space_file
