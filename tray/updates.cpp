// The tray's update threads and the bundle's replacement.

#include "tray/updates.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/child_env.hpp"
#include "daemon/data_root.hpp"
#include "release/check.hpp"
#include "release/fetch.hpp"
#include "tray/supervisor.hpp"
#include "util/env.hpp"

namespace tarnwick::tray {

// Carries update work from background threads to the tray through a locked queue of `Word`s, and
// puts a downloaded program in place of the old one. `watch_updates` and `check_now` report
// finished checks through `check_once`, and `fetch_update` sends progress and then either an error
// or the verified bytes. Closing the queue makes `send` return false, which is how the watching
// thread learns to end. The calls in `release` then follow in order: `app_path`, `apply` with
// verified bytes, `relaunch`.
bool Words::send(Word word) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    queue_.push_back(std::move(word));
    return true;
}

// Never waits for a word: an empty queue gives none at once, and words come out in the order they
// were sent.
std::optional<Word> Words::try_take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Word word = std::move(queue_.front());
    queue_.pop_front();
    return word;
}

// Words still queued are dropped, and because `open_` changes under the same lock, no later `send`
// can add one.
void Words::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    queue_.clear();
}

// The result tells whether to go on, not whether the check went well: a failed check is reported
// and gives true, and only a closed queue gives false.
bool check_once(const std::filesystem::path& root, std::string_view channel, const WordSender& words) {
    // The leading `::` is needed: inside `tarnwick::tray`, a plain `release` means the nested
    // `tarnwick::tray::release`.
    auto checked = ::tarnwick::release::check_and_keep(root, ::tarnwick::release::base(), channel);
    if (!checked) {
        complain("tray: update check: " + checked.error().message);
        return true;
    }
    return words->send(Word{Word::Kind::checked, 0, {}});
}

void watch_updates(std::filesystem::path root, std::string channel, WordSender words) {
    std::thread([root = std::move(root), channel = std::move(channel), words = std::move(words)] {
        std::this_thread::sleep_for(release::first_delay());
        while (true) {
            // tray.json is read afresh on each pass, so a check recorded by someone else counts
            // too. A closed queue is noticed only when a check is due and succeeds.
            if (::tarnwick::release::Tray::load(root).due() && !check_once(root, channel, words)) return;
            std::this_thread::sleep_for(k_watch_every);
        }
    }).detach();
}

// The thread comes back joinable; the caller must join or detach it, as destroying it otherwise
// ends the program.
std::thread check_now(std::filesystem::path root, std::string channel, WordSender words) {
    return std::thread([root = std::move(root), channel = std::move(channel), words = std::move(words)] {
        (void)check_once(root, channel, words);
    });
}

void fetch_update(::tarnwick::release::Available offer, WordSender words) {
    std::thread([offer = std::move(offer), words = std::move(words)] {
        // Starts at the present and not at zero, so a download shorter than `k_progress_every`
        // sends no progress at all.
        auto last = std::chrono::steady_clock::now();
        auto bytes = ::tarnwick::release::download(offer.url, [&](std::size_t so_far) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < k_progress_every) return;
            last = now;
            (void)words->send(Word{Word::Kind::progress, so_far, {}});
        });
        if (!bytes) {
            (void)words->send(Word{Word::Kind::failed, 0, bytes.error().message});
            return;
        }
        // Checked before anything is handed over, so a `fetched` word carries only bytes that
        // matched the offer's signature.
        if (auto verified = release::verify(*bytes, offer.signature); !verified) {
            (void)words->send(Word{Word::Kind::failed, 0, verified.error().message});
            return;
        }
        (void)words->send(Word{Word::Kind::fetched, 0, std::move(*bytes)});
    }).detach();
}

}  // namespace tarnwick::tray

namespace tarnwick::tray::release {

// The low four bits of the time add 0 to 15 s, which spreads trays over 30 to 45 s: 1000 & 15 is
// 8, giving 38 s.
std::chrono::seconds first_delay(std::optional<std::uint64_t> unix_secs) {
    if (!unix_secs) return std::chrono::seconds(30);
    return std::chrono::seconds(30 + static_cast<std::int64_t>(*unix_secs & 15));
}

std::chrono::seconds first_delay() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would turn into a huge unsigned number, so it gets the plain 30 s.
    if (since.count() < 0) return first_delay(std::nullopt);
    return first_delay(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

// Only the exact text "1" turns it on; unset, empty or "true" leave it off.
bool auto_install(const std::optional<std::string>& setting) { return setting && *setting == "1"; }

bool auto_install() { return auto_install(daemon::env_text("TARNWICK1_AUTO_UPDATE")); }

Result<void> verify(std::string_view bytes, std::string_view signature) {
    // Without a key this returns the error, so nothing passes unchecked.
    const std::string key = TRY(::tarnwick::release::pinned_key());
    return ::tarnwick::release::verify_with(key, bytes, signature);
}

Result<std::filesystem::path> app_path() {
    // Only tests that the program's path can be read; the path returned is that of the AppImage
    // file, which its runtime puts in APPIMAGE.
    if (!daemon::own_program()) return fail(ErrorKind::not_found, "the path of the running program cannot be read");
    const auto bundle = daemon::env_text("APPIMAGE");
    if (bundle && !bundle->empty()) return std::filesystem::path(*bundle);
    return fail(ErrorKind::not_found, "not running from an AppImage");
}

// Tarnwick.AppImage gives Tarnwick.new in the same folder, which keeps the later rename within one
// file system.
std::filesystem::path new_file_of(const std::filesystem::path& app) {
    std::filesystem::path file = app;
    file.replace_extension("new");
    return file;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Writes beside the program and renames over it, so the path holds the whole old file or the whole
// new one. The bytes are not verified here; that must have happened before.
Result<void> apply(std::string_view bytes, const std::filesystem::path& app) {
    const auto file = new_file_of(app);
    Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
    if (out.fd < 0) return std::unexpected(io_error("writing " + file.string(), errno));
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(out.fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("writing " + file.string(), errno));
        }
        // `write` may take fewer bytes than asked, so the next round goes on from where it
        // stopped.
        at += static_cast<std::size_t>(n);
    }
    // Flushed before the rename: a power cut must not leave an empty file
    // where the program was.
    if (::fsync(out.fd) != 0) return std::unexpected(io_error("flushing " + file.string(), errno));
    // The mode given to `open` is cut by the umask and ignored for a file that already exists, so
    // it is set again here.
    if (::fchmod(out.fd, 0755) != 0) return std::unexpected(io_error("making " + file.string() + " runnable", errno));
    if (::rename(file.c_str(), app.c_str()) != 0)
        return std::unexpected(io_error("replacing " + app.string(), errno));
    const auto folder = app.has_parent_path() ? app.parent_path() : std::filesystem::path(".");
    // Flushing the folder makes the rename itself last through a power cut. An error from here on
    // is returned although the new program is already in place.
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(io_error("opening " + folder.string(), errno));
    if (::fsync(dir.fd) != 0) return std::unexpected(io_error("flushing " + folder.string(), errno));
    return {};
}

// Returns once the new process exists, without waiting for it or learning how it fares.
Result<void> relaunch(const std::filesystem::path& app) {
    const daemon::Environment ours = daemon::this_environment();
    daemon::Environment env = ours;
    daemon::host_env(env, ours);
    auto lines = daemon::environment_lines(env);
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder in the new process only; the tray's own working folder stays as it is.
    if (app.has_parent_path()) posix_spawn_file_actions_addchdir_np(&actions, app.parent_path().c_str());
    std::string path = app.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::unexpected(io_error("starting " + path, failed));
    return {};
}

}  // namespace tarnwick::tray::release
