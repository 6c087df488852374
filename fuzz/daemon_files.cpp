// The small files a daemon reads beside others' processes: `instance.json`
// and the tray's `tray.json`. Anything reads without a crash; a port read
// is a port, and what the writer writes reads back.

#include "daemon/instance_file.hpp"
#include "daemon/tray_file.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_daemon_files {

TARNWICK_FUZZ_TARGET(daemon_files) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto text = fuzz::text_of(data, size);
    (void)daemon::Tray::parse(text);
    (void)daemon::port_text(text);
    if (const auto object = daemon::parse_instance(text)) {
        fuzz::require(object->is_object(), "instance: a non-object was accepted");
        for (const char* key : {"port", "door", "pid"}) {
            const auto number = daemon::recorded_number(*object, key);
            if (!number) continue;
            const auto again = daemon::parse_instance(to_compact(*object));
            fuzz::require(again && daemon::recorded_number(*again, key) == number, "instance: a number did not read back");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_daemon_files
