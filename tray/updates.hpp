#pragma once
// The tray's own update: a watcher thread that checks once an hour when a
// check is due, checks on demand, a download thread that reports progress
// and verifies the signature, and the steps that put a new bundle in place
// (`tray::release`). The threads speak to the main loop only through the
// `Word` queue; the loop drains it without waiting.
//
// `watch_updates`, `check_now` and `fetch_update` return at once (their
// threads are never joined); `apply` and `relaunch` block on the disk.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "release/tray.hpp"
#include "util/result.hpp"

namespace tarnwick::tray {

inline constexpr std::chrono::seconds k_watch_every{3600};
inline constexpr std::chrono::seconds k_progress_every{1};

struct Word {
    enum class Kind : std::uint8_t { checked = 0, progress = 1, fetched = 2, failed = 3 };
    Kind kind = Kind::checked;
    std::uint64_t bytes = 0;  // progress: received so far
    std::string data;         // fetched: the verified build; failed: the text
};

// An unbounded queue of words from any thread to the main loop; a send
// fails once the loop has closed it.
class Words {
public:
    bool send(Word word);
    std::optional<Word> try_take();
    void close();

private:
    std::mutex mutex_;
    std::deque<Word> queue_;
    bool open_ = true;
};
using WordSender = std::shared_ptr<Words>;

// Starts the watcher: after `release::first_delay`, each hour a check when
// tray.json says one is due.
void watch_updates(std::filesystem::path root, std::string channel, WordSender words);
// One check kept in tray.json: false only when the loop no longer listens.
bool check_once(const std::filesystem::path& root, std::string_view channel, const WordSender& words);
// `check_once` on a thread of its own, due or not.
std::thread check_now(std::filesystem::path root, std::string channel, WordSender words);
// Downloads, verifies and hands over the offered build.
void fetch_update(::tarnwick::release::Available offer, WordSender words);

}  // namespace tarnwick::tray

namespace tarnwick::tray::release {

// 30 s plus the low four bits of the Unix time in seconds; 30 s before 1970.
std::chrono::seconds first_delay(std::optional<std::uint64_t> unix_secs);
std::chrono::seconds first_delay();
// Only TARNWICK1_AUTO_UPDATE exactly "1" installs updates by themselves.
bool auto_install(const std::optional<std::string>& setting);
bool auto_install();
// The file checked against the signature with the pinned key.
Result<void> verify(std::string_view bytes, std::string_view signature);
// $APPIMAGE when set and not empty, else "not running from an AppImage".
Result<std::filesystem::path> app_path();
// `app` with its extension replaced by "new".
std::filesystem::path new_file_of(const std::filesystem::path& app);
// Writes the new file, flushes it, makes it 0755, renames it over `app`
// and flushes the folder; the first failure is returned and the old
// bundle stands.
Result<void> apply(std::string_view bytes, const std::filesystem::path& app);
// Starts `app` (not waited for) with the bundle's variables cleaned from
// the environment, in its folder.
Result<void> relaunch(const std::filesystem::path& app);

}  // namespace tarnwick::tray::release
