#pragma once
// What a frame's server half reaches through its context: the rows and
// tables of its space and session (`kv_for_worker`) and the files of the
// space and of its session (`file_for_worker`). The arbiter's reader hands
// each "kv" and "file" line here through `arbiter::Host` and sends the
// answer back as a "kv_reply".
//
// Blocking, on the reader's thread: one request at a time, each to its end.
// At most one store's lock is held at once (the row store's while "lead"
// and the proof path read rows and while the link rows are read, released
// before the routed store is locked). A request forwarded to the table's
// keeper blocks until `DaemonLink::at_keeper` answers or gives up. The
// daemon is reached only through the live space's weak link: while it is
// gone, "lead" answers false, a table held away is served here, nothing is
// marked changed and writes of the space's files are refused.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door

namespace tarnwick::arbiter {

// The running session a worker's line acts for.
struct Acting {
    std::shared_ptr<const door::LiveSpace> live;
    std::shared_ptr<door::FrameRun> run;
};

// The live space served here at an address, or null.
using LiveAt = std::function<std::shared_ptr<const door::LiveSpace>(std::string_view address)>;

// The line's `frame` and `code` resolved to a running session, which must
// run on the worker's own code folder.
Result<Acting> instance_of(const LiveAt& live_at, const json& line);

// A "kv" line's answer for the session: the op written or read, a list,
// a query's {rows, total}, or "lead"'s boolean.
Result<json> kv_for_worker(const Acting& acting, const json& line);

// A "file" line's answer for the session.
Result<json> file_for_worker(const Acting& acting, const json& line);

// The session's own files under `root`, straight on disk: `path` is the
// accepted path (empty: the root itself).
Result<json> own_file(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view op,
                      const json& line);

}  // namespace tarnwick::arbiter
