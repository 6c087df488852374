/*
 * Reads processor and memory figures from the text of Linux's /proc files and writes samples as
 * JSON. Reading and parsing are kept apart: `slurp` fetches a file, and the parsers work on plain
 * text, so they can be run without /proc. Numbers go through `unsigned_of`, which refuses
 * malformed or overflowing input, and a figure that cannot be had becomes none, not zero. The
 * status half uses the same helpers.
 */
#include "diag/meter.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwick::meter {
namespace {

// Reads to the end of the stream without asking for a size, because files in /proc report a size
// of zero. A file that cannot be opened gives empty text.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// An unsigned decimal with at most one leading "+".
std::optional<std::uint64_t> unsigned_of(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    // The largest 64-bit value has 20 digits; anything longer is refused, even when the extra
    // digits are leading zeros.
    if (word.empty() || word.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the product cannot wrap. After 1844674407370955161 a digit
        // of 5 still fits and gives the maximum, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A percentage as the 32-bit float's shortest decimal: the double a JSON
// writer holds for a widened float prints as 12.300000190734863.
ordered_json percent(std::optional<float> value) {
    if (!value) return nullptr;
    std::array<char, 64> text{};
    const auto [end, problem] = std::to_chars(text.data(), text.data() + text.size(), *value);
    if (problem != std::errc()) return static_cast<double>(*value);
    // `to_chars` writes no terminating zero, so the digits are copied into a string for `strtod`.
    // A float of 12.3 becomes "12.3" and then the double nearest to that.
    return std::strtod(std::string(text.data(), end).c_str(), nullptr);
}

}  // namespace

ordered_json Sample::to_json() const {
    // An ordered object keeps the keys in the order they are set here. Absent figures are written
    // as null, so the key is still there.
    ordered_json out = ordered_json::object();
    out["at"] = at;
    out["cpu"] = percent(cpu);
    out["mem"] = mem;
    out["frames_cpu"] = percent(frames_cpu);
    out["frames_mem"] = frames_mem ? ordered_json(*frames_mem) : ordered_json(nullptr);
    out["door_in"] = door_in ? ordered_json(*door_in) : ordered_json(nullptr);
    out["door_out"] = door_out ? ordered_json(*door_out) : ordered_json(nullptr);
    out["relay"] = relay ? ordered_json(*relay) : ordered_json(nullptr);
    out["people"] = people;
    out["frames"] = frames;
    return out;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text, double ticks_per_sec, std::uint64_t page_size) {
    // The name in parentheses may hold spaces and parentheses of its own.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || ticks_per_sec <= 0) return std::nullopt;
    // Counting starts after the name, so index 0 is the third field of the stat line. Indexes 11
    // and 12 are user and kernel ticks, and 21 is the resident pages.
    const auto fields = words(text.substr(close + 1));
    if (fields.size() < 22) return std::nullopt;
    const auto user = unsigned_of(fields[11]);
    const auto kernel = unsigned_of(fields[12]);
    const auto pages = unsigned_of(fields[21]);
    // The zero test guards the division, and the division guards the product below.
    if (!user || !kernel || !pages || (page_size != 0 && *pages > UINT64_MAX / page_size)) return std::nullopt;
    // With 250 user and 50 kernel ticks at 100 a second this gives 3 seconds; 10 pages of 4,096
    // bytes give 40,960.
    return ProcStat{(static_cast<double>(*user) + static_cast<double>(*kernel)) / ticks_per_sec, *pages * page_size};
}

std::optional<ProcStat> proc_stat(int pid) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    // A process that has ended has no stat file, which shows here as empty text.
    if (text.empty()) return std::nullopt;
    return parse_proc_stat(text, static_cast<double>(::sysconf(_SC_CLK_TCK)),
                           static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace tarnwick::meter

namespace tarnwick::status {
namespace {

std::optional<std::uint64_t> kib_of(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.starts_with(key)) {
            // The helpers sit in an unnamed namespace inside `meter`, so they can be named from
            // here only because this is the same file.
            const auto fields = meter::words(line);
            if (fields.size() < 2) return std::nullopt;
            const auto kib = meter::unsigned_of(fields[1]);
            if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
            // A line "MemTotal: 16384 kB" gives 16,777,216 bytes.
            return *kib * 1024;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Memory parse_meminfo(std::string_view text) { return {kib_of(text, "MemTotal:"), kib_of(text, "MemAvailable:")}; }

// If the file cannot be read, the text is empty and both figures are none.
Memory memory() { return parse_meminfo(meter::slurp("/proc/meminfo")); }

}  // namespace tarnwick::status
