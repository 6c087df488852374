#pragma once
// A managed profile's program folder: a server's daemon whose program is a
// folder it updates itself. TARNWICK1_MANAGED names the root, which several
// profiles of one computer may share:
//   app/<version>/      one unpacked release; its program is usr/bin/tarnwick
//   app/.tmp-<16 hex>/  an install under way (the bundle and its unpacked tree)
//   app/.lock           the lock of the whole root
//   run/<name>          the profile's link, "../app/<version>"
//   run/<name>.prev     where that link pointed before its last switch
// The service manager starts the daemon through run/<name>/usr/bin/tarnwick.
// A version folder appears only by the rename of a whole tree flushed to
// disk, and a link changes only by a rename, so a crash or a power cut
// leaves the profile on the version it ran.
//
// Every operation blocks: call it from a blocking thread or from the start
// before the daemon runs. `app/.lock` serialises checks, installs and sweeps
// of all processes sharing a root: `check` and `install` wait for it,
// `sweep` gives up at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "release/tray.hpp"
#include "util/result.hpp"

namespace tarnwick::release {

// The bundle's own unpacking holds the root's lock, which every profile's
// check waits for: it gets this long.
inline constexpr std::chrono::seconds k_unpack_limit{300};
inline constexpr std::string_view k_bundle_name = "Tarnwick.AppImage";
inline constexpr std::string_view k_unpacked_name = "squashfs-root";

struct Managed {
    std::filesystem::path root;  // TARNWICK1_MANAGED
    std::string name;            // the profile's folder name
    std::string base;            // the update endpoint, fixed when made

    // The exclusive lock on app/.lock, released when the value goes.
    class Lock {
    public:
        Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Lock& operator=(Lock&&) = delete;
        ~Lock();

    private:
        friend struct Managed;
        explicit Lock(int fd) : fd_(fd) {}
        int fd_ = -1;
    };
    enum class Wait { until_free, not_at_all };
    enum class Force { no, yes };

    // The record when TARNWICK1_MANAGED is set and not empty, with `base()`.
    static std::optional<Managed> from_env(std::string_view profile);
    static Managed at(std::filesystem::path root, std::string name, std::string base);

    // root/run/<name><suffix>: "" the profile's link, ".prev" the one before.
    std::filesystem::path run(std::string_view suffix) const;
    // The held lock; none when not waiting and another process holds it.
    static Result<std::optional<Lock>> lock(const std::filesystem::path& root, Wait wait);

    // Under the lock: unless forced, nothing when no check is due (false);
    // else the update check of `data_root`'s tray.json on the "server"
    // channel (true, whether or not it found an update).
    Result<bool> check(const std::filesystem::path& data_root, Force force) const;
    // Under the lock: downloads, verifies with `key` (minisign, base64),
    // unpacks and proves the offered version, then points the profile's
    // link at it (an existing version folder only switches the link).
    Result<void> install(const Available& offer, std::string_view key) const;
    // Removes the folders of app/ that no link of run/ names, keeping the
    // newest version; nothing when another process holds the lock. Never fails.
    void sweep() const;
};

// The refusal of a version text that could leave app/: one beginning with
// '.', empty, or with a character other than ASCII letters, digits, '.',
// '-' and '+'; none for a good one.
std::optional<std::string> version_refusal(std::string_view version);

// The program that other programs should start for this profile: $APPIMAGE
// when set and not empty (the desktop bundle), else a managed profile's
// run/<name>/usr/bin/tarnwick, else the running program itself.
Result<std::filesystem::path> launcher(std::string_view profile);

}  // namespace tarnwick::release

namespace tarnwick::managed {

// Points `link` at `target` in one step: a link `<link>.new` made afresh and
// renamed over it, then the folder holding it flushed.
Result<void> replace_link(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace tarnwick::managed
