// The kernel's process and memory tables as the meter reads them, and a
// signoff child's input line: nothing crashes or overflows.

#include "daemon/signoff.hpp"
#include "diag/meter.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_proc_tables {

TARNWICK_FUZZ_TARGET(proc_tables) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto stat = meter::parse_proc_stat(text, 100, 4096))
        fuzz::require(stat->cpu_secs >= 0 && stat->rss % 4096 == 0, "stat: a reading out of its kind");
    (void)status::parse_meminfo(text);
    if (const auto sign = signoff::read_line(text))
        fuzz::require(signoff::read_line(signoff::line_of(*sign)) == sign, "signoff: a line did not read back");
    return 0;
}

}  // namespace tarnwick::fuzz::target_proc_tables
