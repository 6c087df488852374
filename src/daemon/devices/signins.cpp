// Sign-ins kept in memory and written out as this device's row in the home.

#include <algorithm>
#include <mutex>

#include "daemon/caches.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/tasks.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

namespace {

// Writes the list as it stands, again for as long as sign-ins came in while
// it wrote; the last round clears `writing` under the same lock that a new
// sign-in takes, so none is left unwritten.
Result<void> write_signins(Daemon& d) {
    RecentSignins& recent = d.caches().recent_signins;
    Result<void> last;
    for (;;) {
        std::vector<ordered_json> list;
        {
            std::lock_guard lock(recent.mutex);
            if (!recent.again) {
                recent.writing = false;
                return last;
            }
            recent.again = false;
            list = recent.list;
        }
        const auto home = home_address(d);
        if (!home) {
            last = {};
            continue;
        }
        ordered_json array = ordered_json::array();
        for (auto& item : list) array.push_back(std::move(item));
        const std::string key = std::string(k_signin_prefix) + device_did(d);
        last = write_row_as(d, *home, key, std::string_view(to_compact(array)), std::nullopt);
        if (last) tell_changed(d, "signins", std::nullopt);
        else diag("sign-ins", last.error().message);
    }
}

}  // namespace

void note_signin(Daemon& d, std::string_view who, std::string_view how) {
    const std::uint64_t at = d.env().now_ms() / 1000;
    RecentSignins& recent = d.caches().recent_signins;
    {
        std::lock_guard lock(recent.mutex);
        if (!recent.list.empty()) {
            const ordered_json& last = recent.list.back();
            if (last.value("who", std::string()) == who && last.value("how", std::string()) == how) {
                const auto last_at = last.find("at");
                if (last_at != last.end() && last_at->is_number_unsigned() &&
                    at < last_at->get<std::uint64_t>() + k_signin_repeat_secs)
                    return;
            }
        }
        ordered_json record = ordered_json::object();
        record["at"] = at;
        record["how"] = how;
        record["who"] = who;
        recent.list.push_back(std::move(record));
        while (recent.list.size() > k_signins_kept) recent.list.erase(recent.list.begin());
        recent.again = true;
        if (recent.writing) return;  // the writer at work takes this list too
        recent.writing = true;
    }
    const auto daemon = d.me().lock();
    if (!daemon) {
        std::lock_guard lock(recent.mutex);
        recent.writing = false;
        return;
    }
    const bool started = soon("sign-ins", [daemon]() -> Result<void> {
        (void)write_signins(*daemon);  // each failure printed as it happened
        return {};
    });
    if (!started) (void)write_signins(d);  // off the runtime: write here
}

std::vector<ordered_json> signins(Daemon& d) {
    const auto home = home_address(d);
    if (!home) return {};
    std::vector<std::pair<std::string, std::string>> rows;
    with_row_log(d, *home, [&](const store::Store& log) {
        for (const store::OpRef& op : log.list(k_signin_prefix))
            if (op.value) rows.emplace_back(std::string(op.key), std::string(*op.value));
    });
    return list_signins(rows);
}

}  // namespace tarnwick::daemon
