#pragma once
// `tray.json` in the data root: the update state shared by every daemon of
// the data root and by the tray. The tray writes `active` (the profile it
// last made active, a profile name or a "did:dht:" identity); the update
// check writes `checked` and the offer; the salt of the daily install id is
// made once. Keys this program does not name are carried through every save.
//
// Synchronous; reads and writes one small file on the calling thread. The
// writers here (`Tray::salt`, `check_and_keep`) hold `Tray::Lock`, an
// exclusive advisory lock on the side file `tray.json.lock`, from their load
// to their save, so two processes never lose each other's change; a save
// replaces the file whole (temporary file, flush, rename), so a reader never
// meets half a file and a crash never turns the person's "no checks" back on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::release {

inline constexpr std::string_view k_tray_file = "tray.json";
inline constexpr std::string_view k_tray_lock = "tray.json.lock";
// A check is due this long after the last one that succeeded (23 hours).
inline constexpr std::uint64_t k_due_after_secs = 82'800;
// The salt is 32 random bytes, 64 hexadecimal characters; a shorter one
// (fewer than 32 characters) is replaced.
inline constexpr std::size_t k_salt_bytes = 32;

// A release on offer, as the last check found it.
struct Available {
    std::string version;  // required
    std::string notes;
    std::string pub_date;
    std::string url;        // required
    std::string signature;  // required

    ordered_json to_json() const;
};

struct Tray {
    std::optional<std::string> active;
    std::string salt;
    bool check = true;
    std::uint64_t checked = 0;  // seconds since the Unix epoch
    std::optional<Available> available;
    // Every other top-level key, written back unchanged after the known ones.
    std::map<std::string, json> carried;

    // The exclusive lock on `tray.json.lock` in a folder (created with its
    // parents when missing), released when the value goes.
    class Lock {
    public:
        static Result<Lock> take(const std::filesystem::path& folder);
        Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Lock& operator=(Lock&&) = delete;
        ~Lock();

    private:
        explicit Lock(int fd) : fd_(fd) {}
        int fd_ = -1;
    };

    // A missing, unreadable or malformed file gives the defaults, as does a
    // known key of the wrong type or an offer missing a required key (null
    // reads as absent). An offer not newer than this build is dropped.
    static Tray load(const std::filesystem::path& folder);
    // The reading of the file's text, the offer kept whatever its version.
    static Tray parse(std::string_view text);
    // The same as `load` reads it: an offer not newer than this build
    // dropped (the fuzz target's entry).
    static Tray of_text(std::string_view text);
    // Writes the record whole, creating the folder with its parents. The
    // caller holds the lock when it read the record to change it.
    static Result<void> save(const Tray& tray, const std::filesystem::path& folder);
    // The salt of the folder's record, made (from fresh random bytes) and
    // saved when it is shorter than 32 characters; a failed save is
    // ignored and the new salt used all the same.
    static std::string salt_of(const std::filesystem::path& folder);

    // Pretty-printed, two spaces: active, salt, check, checked, available
    // (left out when absent), then the carried keys.
    std::string text() const;
    // Whether a check may run `now` (seconds since the epoch, none when the
    // clock reads before it), with `switch_text` the value of
    // TARNWICK1_UPDATE_CHECK: "0" never, "1" whatever `check` says, any
    // other value or none as `check` says; then 23 hours after `checked`.
    bool due_at(std::optional<std::uint64_t> now, const std::optional<std::string>& switch_text) const;
    // The same with the wall clock and the environment.
    bool due() const;
    // {"available": {notes, pub_date, version} or null, "check", "checked"},
    // and "refused" {version, why} while the offer is the one an install
    // of the tray's refused; the offer's url and signature are never shown.
    json public_view() const;
    // Keeps why the tray did not install `version` (under the lock), for
    // the rooms to say while that version is on offer.
    static Result<void> note_refused(const std::filesystem::path& folder, std::string_view version,
                                     std::string_view why);
};

// Whether version `a` is newer than `b`: pieces split at '.', '-' and '+',
// each a decimal number (a leading '+' allowed) or -1, the shorter list
// padded with zeros, the first difference deciding. The system's one
// version comparison.
bool newer(std::string_view a, std::string_view b);

// Seconds since the Unix epoch on the wall clock; none before the epoch.
std::optional<std::uint64_t> now_secs();

}  // namespace tarnwick::release
