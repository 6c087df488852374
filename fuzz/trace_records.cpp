// The connection trace's records from outside text: bytes as a way's URL, a
// reason and a request line through every entry and the view. Every line of
// the view parses as an object of the thirteen keys, and the cuts hold.

#include <string>

#include "diag/trace.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_trace_records {

TARNWICK_FUZZ_TARGET(trace_records) {
    using namespace tarnwick;
    if (size > 256 * 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    // Three texts split at the first two NUL bytes: URL, reason, line.
    const std::size_t one = text.find('\0');
    const std::size_t two = one == std::string_view::npos ? one : text.find('\0', one + 1);
    const std::string_view url = text.substr(0, one);
    const std::string_view reason = one == std::string_view::npos ? text : text.substr(one + 1, two - one - 1);
    const std::string_view line = two == std::string_view::npos ? text : text.substr(two + 1);

    trace::clear();
    trace::hail(trace::id(), url, url, "failed", 1, reason);
    trace::refresh(trace::id(), url, reason, "failed", 2, reason);
    trace::refresh(trace::id(), std::nullopt, line, "skipped", 0, line);
    trace::access("7", url, reason, line, url, line, 404, 3, reason);
    const auto records = trace::records();
    fuzz::require(records.size() == 4, "a put was lost");
    for (const auto& r : records) {
        fuzz::require(utf8_count(r.reason) <= trace::k_max_reason, "a reason over its cut");
        fuzz::require(!r.line || utf8_count(*r.line) <= trace::k_max_line, "a line over its cut");
    }
    const std::string view = trace::jsonl();
    std::size_t at = 0, lines = 0;
    while (at < view.size()) {
        const std::size_t end = view.find('\n', at);
        fuzz::require(end != std::string::npos, "a line without its line feed");
        auto parsed = parse_json(std::string_view(view).substr(at, end - at));
        fuzz::require(parsed && parsed->is_object() && parsed->size() == 13, "a line that is not the record");
        at = end + 1;
        ++lines;
    }
    fuzz::require(lines == records.size(), "the view left a record out");
    return 0;
}

}  // namespace tarnwick::fuzz::target_trace_records
