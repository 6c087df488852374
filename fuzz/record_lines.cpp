// The line grammar inside records: "key=value" fields with escapes, the
// head and executor lines of a space record, and executors in JSON. Each
// form read writes back to text that reads the same.

#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/executor.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/packet.hpp"
#include "substrate/record_line.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_record_lines {

namespace {
// Lines come from a packet's value (1000 bytes); executors in JSON from
// rows, at most 65,536 bytes.
constexpr std::size_t k_max_input = 65536;
constexpr std::size_t k_max_lines = 1000;

// Copies one line off the front per pass. A final newline closes its line and opens no other:
// "a\n" gives one line, "a\n\nb" gives three with an empty one in the middle, and empty text gives
// none.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        lines.emplace_back(text.substr(0, newline));
        // Without this stop the last line would loop for ever: npos + 1 wraps to 0, so nothing
        // would be removed.
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}
}  // namespace

TARNWICK_FUZZ_TARGET(record_lines) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);

    fuzz::require(hail::record::unesc(hail::record::esc(text)) == text, "record line: unesc(esc(x)) is not x");
    const auto fields = hail::record::parse_fields(text);
    for (const auto& [field_key, value] : fields) (void)hail::record::field(fields, field_key);
    (void)hail::record::read_unsigned(text, UINT64_MAX);

    if (const auto executor = hail::Executor::from_line(text); executor && fuzz::writable_as_read({*executor})) {
        const auto again = hail::Executor::from_line(executor->to_line());
        fuzz::require(again.has_value(), "executor: its own line is refused");
        // A line break inside a value must survive here: this as_written only drops empty fields,
        // while the one for whole records also turns breaks into spaces.
        fuzz::require(*again == fuzz::as_written(*executor), "executor: its own line reads to another executor");
        (void)executor->relay_endpoint();
        (void)executor->envelope_endpoint(fuzz::record_key().address());
    }
    // JSON gets neither the writable_as_read filter nor as_written: whatever executor is read,
    // even with ";" in its cert_hash or an empty relay_url, must come back exactly equal.
    if (const auto executor = hail::Executor::from_json_text(text)) {
        const auto again = hail::Executor::from_json_text(to_compact(executor->to_json()));
        fuzz::require(again.has_value(), "executor: its own JSON is refused");
        fuzz::require(*again == *executor, "executor: its own JSON reads to another executor");
    }

    // Longer text has already been through the readers above, so it ends as a normal run with 0,
    // not -1.
    if (size > hail::packet::k_max_value) return 0;
    const auto lines = lines_of(text);
    if (lines.size() > k_max_lines) return 0;
    const auto address = fuzz::record_key().address();
    if (const auto record = hail::FrameRecord::from_hail_lines(address, 7, lines);
        record && fuzz::writable_as_read(record->executors)) {
        const auto again = hail::FrameRecord::from_hail_lines(address, 7, record->hail_lines());
        fuzz::require(again.has_value(), "space record: its own lines are refused");
        // lines_of leaves no raw newline in a line, so one can only enter a value through
        // unescaping; as_written then expects the space the writer puts there.
        fuzz::require(*again == fuzz::as_written(*record), "space record: its own lines read to another record");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_record_lines
