#pragma once
// The daemon's frame runtime: its one arbiter, kept in a slot that starts
// empty, is filled by the first start of frame code and is emptied by the
// daemon's shutdown, the confinement the arbiter runs under, the frame
// logs (logs.hpp), the use counts (usage_counts.hpp), and the lookups of a
// library frame's source, a page's error and the reference texts
// (sources.cpp).
//
// Any thread. The slot's mutex is held while the first arbiter is started
// (so that two first users start one) and for one look or one swap
// otherwise; `arbiter` blocks while that start runs.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/frames/catalogs.hpp"
#include "daemon/frames/installs.hpp"
#include "daemon/frames/kept_frames.hpp"
#include "daemon/frames/frame_updates.hpp"
#include "daemon/frames/library.hpp"
#include "daemon/frames/library_copies.hpp"
#include "daemon/frames/logs.hpp"
#include "daemon/frames/making.hpp"
#include "daemon/frames/previews.hpp"
#include "daemon/frames/tools.hpp"
#include "daemon/frames/usage_counts.hpp"
#include "frames/arbiter.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// What the arbiter may not read of a profile: its vault files, its control
// socket, its LAN key, every other profile beside it and, when the service
// manager gives one, the credentials folder.
std::vector<std::filesystem::path> arbiter_unreadable(const std::filesystem::path& profile,
                                                      const std::optional<std::string>& credentials);

// What a worker's "kv", "file", "key" and "push" lines reach: the running
// session the line acts for in the daemon's live spaces (one of the
// worker's own code folder), its rows, tables and files, its named keys
// and its space's pushes; its log lines
// go to the daemon's frame logs. Holds the daemon weakly.
std::shared_ptr<arbiter::Host> sessions_host(Daemon& d);

// The arbiter's settings for this daemon: the environment of children (no
// secrets), the program's resource folders, the confinement above, the
// daemon's own HTTP port and the sessions host.
arbiter::Settings arbiter_settings(Daemon& d);

// The canonical folder of a library frame whose source a page may read and
// rewrite; refused for a frame that ships with the program (even when a
// folder of its id exists), a frame the library lacks, and a folder that
// lies outside the profile once both are resolved. Blocking (the disk).
Result<std::filesystem::path> own_source(Daemon& d, std::string_view id);
// That frame's source as its editor shows it (`remix::read_files`).
Result<std::map<std::string, std::string>> frame_files(Daemon& d, std::string_view id);
// The same source as the page's JSON text (`remix::read_files_json`).
Result<std::string> frame_files_json(Daemon& d, std::string_view id);
// Whether that library frame may be held in an ordinary space (not the
// home): found, its manifest read and its kind allowed there. Never fails.
bool may_be_kept(Daemon& d, std::string_view id);
// {"lines": the session's kept log lines, oldest first, "running": whether
// the arbiter runs its instance}; never fails, never starts an arbiter.
ordered_json frame_logs(Daemon& d, std::string_view address, std::string_view session);
// Keeps a page's error report in the session's log, as one cut line
// (`arbiter::page_error_line`). Whoever calls it limits how often.
void page_error(Daemon& d, std::string_view address, std::string_view session, std::string_view text);
// {"api", "more"}: the frame API reference texts, the same bytes every call.
ordered_json reference(Daemon& d);

class ArbiterSlot {
public:
    // The arbiter, started with these settings when the slot is empty.
    Result<std::shared_ptr<arbiter::Arbiter>> arbiter(const std::function<arbiter::Settings()>& settings);
    // The arbiter in the slot, or none.
    std::shared_ptr<arbiter::Arbiter> current() const;
    // Takes the arbiter out, says goodbye to it and lets go of it; a
    // spawned process ends when the last holder lets go. An empty slot is
    // skipped.
    void shutdown();
    // The spawned arbiter's process id, for the usage report.
    std::optional<int> pid() const;
    // How a hosted arbiter's pump is started, set by the local server that
    // serves its page; none until then.
    void serve_page(arbiter::PagePump pump);
    arbiter::PagePump page_pump() const;

private:
    mutable std::mutex mutex_;
    mutable std::mutex page_mutex_;  // apart: the settings read it while a start holds `mutex_`
    arbiter::PagePump page_pump_;
    std::shared_ptr<arbiter::Arbiter> arbiter_;
};

}  // namespace tarnwick::daemon
