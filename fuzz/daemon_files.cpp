// The small files a daemon reads beside others' processes: `instance.json`
// and the tray's `tray.json`. Anything reads without a crash; a port read
// is a port, and what the writer writes reads back; an offer is kept only
// when newer than this build and its url and signature are never shown;
// what a save of tray.json writes reads back as the same record, the keys
// of other programs with it; the version comparison is a strict order on
// what it reads.

#include "daemon/instance_file.hpp"
#include "release/tray.hpp"
#include "fuzz_util.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::fuzz::target_daemon_files {

TARNWICK_FUZZ_TARGET(daemon_files) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto text = fuzz::text_of(data, size);
    const release::Tray tray = release::Tray::of_text(text);
    if (tray.available) {
        fuzz::require(release::newer(tray.available->version, k_version), "tray: an offer not newer was kept");
        const json shown = tray.public_view();
        fuzz::require(!shown["available"].contains("url") && !shown["available"].contains("signature"),
                      "tray: the offer's url or signature was shown");
        fuzz::require(!release::newer(tray.available->version, tray.available->version), "tray: a version newer than itself");
    }
    const release::Tray read = release::Tray::parse(text);
    const std::string written = read.text();
    fuzz::require(release::Tray::parse(written).text() == written, "tray: a saved record read back otherwise");
    const std::string_view left = text.substr(0, text.size() / 2);
    const std::string_view right = text.substr(text.size() / 2);
    fuzz::require(!(release::newer(left, right) && release::newer(right, left)), "tray: two versions newer than each other");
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
