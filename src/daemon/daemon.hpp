#pragma once
// The one value per profile that the whole running program shares: the
// profile folder and its vault, the record publisher, the change feed, the
// owner codes and sessions, the meter, the tray's mailboxes and the maps
// and locks the subsystems keep. Built once after the control socket and
// the loopback port are bound, held by shared_ptr; long-lived tasks hold it
// weakly (`arc`) and end when it is gone.
//
// Each area keeps its state in a struct of its own (declared in the area's
// header, held here) and its operations in its own files as functions
// taking `Daemon&`. Any thread may use the daemon: every member is either
// fixed at construction, atomic, or behind its area's own lock; no two of
// those locks are held together. Constructors block (the vault's key, its
// seal and the disk): call them before serving or on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/card.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::hail {
class Publisher;
class Seed;
}  // namespace tarnwick::hail
namespace tarnwick::vault {
class Vault;
}
namespace tarnwick::keeper {
struct Keeper;
struct Display;
}  // namespace tarnwick::keeper
namespace tarnwick::meter {
struct Meter;
}
namespace tarnwick::cards {
class Cards;
}
namespace tarnwick {
class Notify;
}

namespace tarnwick::daemon {

struct OwnerCodes;
struct Feed;
struct TrayAsks;
struct Caches;
struct Turns;
struct OwnCard;
struct KeeperHold;
struct DoorHere;
struct Rows;
struct OwnRows;
struct People;
struct LiveDoors;
struct LiveInvites;
struct LiveLinks;
struct BackupDesk;
class ArbiterSlot;
class FrameLogs;
class UseCounts;

// What work on a daemon that is going away answers.
inline constexpr std::string_view k_shut_down = "this Tarnwick has shut down";

// The loopback HTTP address the daemon serves on.
struct ListenAddress {
    std::string ip = "127.0.0.1";  // an IPv4 or IPv6 address
    std::uint16_t port = 0;
    // "127.0.0.1:8080", "[::1]:8080".
    std::string text() const;
};

// The places the daemon reaches beyond this computer.
struct Reaches {
    std::vector<std::string> relays;      // record relays' base URLs
    std::vector<std::string> reflectors;  // host:port
};

class Daemon : public std::enable_shared_from_this<Daemon> {
    struct Made {};  // only the constructors below build one

public:
    // The ordinary start: creates the profile folder, opens its vault.
    static Result<std::shared_ptr<Daemon>> make(const std::filesystem::path& dir, ListenAddress addr, Reaches reaches,
                                                Env& env = Env::system());
    // A profile that has just become the person's: also keeps the 32-byte
    // device secret as this device's key.
    static Result<std::shared_ptr<Daemon>> make_as_mine(const std::filesystem::path& dir, ListenAddress addr,
                                                        Reaches reaches, std::span<const std::uint8_t, 32> device,
                                                        Env& env = Env::system());
    // Builds the value over a vault already open.
    static Result<std::shared_ptr<Daemon>> make_with_vault(const std::filesystem::path& dir, ListenAddress addr,
                                                           Reaches reaches, std::unique_ptr<vault::Vault> vault,
                                                           Env& env = Env::system());

    Daemon(Made, std::filesystem::path dir, ListenAddress addr, Reaches reaches, std::unique_ptr<vault::Vault> vault,
           std::uint64_t republish, Env& env);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // ---- fixed at construction ----
    const std::filesystem::path& dir() const { return dir_; }
    const ListenAddress& addr() const { return addr_; }
    const std::vector<std::string>& reflectors() const { return reflectors_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    std::uint64_t republish() const { return republish_; }
    const std::string& feedback_url() const { return feedback_url_; }
    Env& env() const { return env_; }
    hail::Publisher& publisher() const { return *publisher_; }
    std::shared_ptr<hail::Publisher> publisher_handle() const { return publisher_; }

    // ---- the areas' state ----
    OwnerCodes& owner() const { return *owner_; }
    Feed& feed() const { return *feed_; }
    meter::Meter& meter() const { return *meter_; }
    TrayAsks& tray() const { return *tray_; }
    Caches& caches() const { return *caches_; }
    Turns& turns() const { return *turns_; }
    // Other people's cards, kept in the profile's `cards` folder.
    cards::Cards& cards() const { return *cards_; }
    // How often the frame sessions were opened, read from `usage.json`.
    UseCounts& use_counts() const { return *use_counts_; }
    // The live map, the door endpoint and the door's link to this daemon.
    DoorHere& door_here() const { return *door_here_; }
    // The logs of spaces open in this process, shared by their writers.
    Rows& rows() const { return *rows_; }
    // The own rows' lock, what this device last applied or wrote of them,
    // and the writing passes that run and wait.
    OwnRows& own_rows() const { return *own_rows_; }
    // The people area's locks and what it holds in memory only.
    People& people() const { return *people_; }
    // The spaces this device announces, with their announce tasks.
    LiveDoors& live_doors() const { return *live_doors_; }
    // The frame arbiter's slot: empty until frame code first starts.
    ArbiterSlot& arbiter_slot() const { return *arbiter_slot_; }
    // The live invite shown here and those asked elsewhere, in memory only.
    LiveInvites& live_invites() const { return *live_invites_; }
    // The one live link this device holds, in memory only.
    LiveLinks& live_links() const { return *live_links_; }
    // The frame instances' log lines, shared with the arbiter's reader.
    const std::shared_ptr<FrameLogs>& frame_logs() const { return frame_logs_; }
    // Serialises every edit of any space's record (`_meta/space.json`), so
    // that no two loads and saves interleave, whichever spaces they touch.
    std::mutex& record_lock() const { return record_lock_; }
    // Held across every start and end of a preview, so that they run one at
    // a time; it guards no data.
    std::mutex& preview_lock() const { return preview_lock_; }
    // Woken by the control socket's "stop".
    Notify& stop_wake() const { return *stop_wake_; }
    // Woken when the pending claim is settled or an agent knocks.
    Notify& claim_changed() const { return *claim_changed_; }
    // The backup lock and the takes in flight; shared with backup threads.
    BackupDesk& backups() const { return *backups_; }
    const std::shared_ptr<BackupDesk>& backups_handle() const { return backups_; }

    // ---- marks and counters ----
    std::atomic<bool> stopping{false};  // set first by shutdown
    std::atomic<bool> chooser{false};   // a native file chooser may be shown
    // Where the vault's key came from, as the start found it.
    std::atomic<vault::KeySource> key_source{vault::KeySource::Testing};
    std::atomic<std::uint64_t> opening{0};

    // ---- accessors ----
    // A strong handle, or null while the value is being dropped.
    std::shared_ptr<Daemon> arc() { return weak_from_this().lock(); }
    std::weak_ptr<Daemon> me() { return weak_from_this(); }

    vault::Vault& vault() const { return *vault_; }
    std::filesystem::path vault_path() const;
    bool vault_created_now() const;
    // Serialises the steps of multi-row vault changes (seed, home, device,
    // the key map).
    std::mutex& vault_lock() const { return *vault_lock_; }
    // The vault with that mutex, shared with holders that may outlive this
    // value (the frames' key reader).
    struct VaultHandle {
        std::shared_ptr<vault::Vault> vault;
        std::shared_ptr<std::mutex> lock;
    };
    VaultHandle vault_handle() const { return {vault_, vault_lock_}; }

    // A copy of the person's profile record, taken under its read lock.
    keeper::Keeper keeper() const;
    keeper::Display display() const;
    // Reads the record under its read lock, without copying it.
    void read_keeper(const std::function<void(const keeper::Keeper&)>& read) const;
    // Changes a copy of the record and saves it to `person.json` under the
    // record's write lock; the record in memory takes the change only once
    // it is saved, so memory and disk never disagree. Callers go through
    // `edit_keeper` or `edit_keeper_quietly` (own_rows/own_rows.hpp).
    Result<void> change_keeper(const std::function<void(keeper::Keeper&)>& change);
    // Replaces the record in memory whole (a reload after a restore).
    void replace_keeper(keeper::Keeper record);
    // Counts every change of the record in memory, so that a caller can
    // tell that nothing it read from it changed since.
    std::uint64_t keeper_generation() const;
    // Whether the record marks this device removed from the person's
    // devices; read under the record's read lock without copying it.
    bool removed() const;

    // "did:dht:" and the user address from the seed; else the account's
    // address on a device of someone else's; else this device's own.
    std::string user_did() const;
    // True when the vault holds "device_of": a device of someone's account.
    bool is_device() const;
    // The last component of the profile folder; empty for the root.
    std::string profile_name() const;

    std::string public_base() const;
    void set_public_base(std::string base);
    // The door's name as a sealed request reached it through the local web
    // server: the host it was sent to when that names this daemon, else
    // the public base's host part.
    std::string door_name(std::string_view host) const;
    std::optional<std::string> reflector() const;
    void set_reflector(std::optional<std::string> reflector);
    std::optional<std::string> lan_address() const;
    void set_lan_address(std::optional<std::string> address);

    // Index -> address cache of the person's spaces.
    std::map<std::uint64_t, std::string> space_addresses() const;
    std::optional<std::string> space_address(std::uint64_t index) const;
    void remember_space_address(std::uint64_t index, std::string address);
    void forget_space_address(std::uint64_t index);

    // Keeps the seed as the person's identity and notes it in profile.json.
    Result<void> install_seed(const hail::Seed& seed);
    // The same with vault rows written beside the seed in one vault write
    // through `env` (a restore from a recovery file).
    Result<void> install_seed_with(const hail::Seed& seed, const std::vector<std::pair<std::string, SecretBytes>>& rows,
                                   Env& env);
    // After `make_as_mine`: the seed, then the home this device joins.
    Result<void> become_mine(const hail::Seed& seed, std::string_view home, std::string_view home_link);
    // Waits for a signing under way (the own-card turn) and empties the
    // held card. Never called under the keeper's lock.
    void clear_own_card();
    // Empties the held card; the caller holds the own-card turn.
    void forget_own_card();
    // Held for the whole of a signing of the own card, before the keeper's lock.
    std::mutex& own_card_turn() const;
    // The person's own signed card and its photo as signed last, when one
    // is held; `keep_own_card` holds a newly signed one. Any thread; takes
    // the card's own lock only.
    std::optional<std::pair<hail::SignedCard, std::optional<Bytes>>> held_own_card() const;
    void keep_own_card(hail::SignedCard card, std::optional<Bytes> photo);

    // A control-room link with a fresh owner code; a device of someone's
    // account has no room of its own and gets a sentence saying so.
    std::string control_url();

private:
    std::filesystem::path dir_;
    ListenAddress addr_;
    std::vector<std::string> reflectors_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t republish_ = 3600;
    std::string feedback_url_;
    Env& env_;
    std::shared_ptr<hail::Publisher> publisher_;
    std::shared_ptr<vault::Vault> vault_;
    std::shared_ptr<std::mutex> vault_lock_ = std::make_shared<std::mutex>();

    mutable std::mutex reflector_mutex_;
    std::optional<std::string> reflector_;
    mutable std::shared_mutex public_base_mutex_;
    std::string public_base_;
    mutable std::shared_mutex lan_mutex_;
    std::optional<std::string> lan_address_;
    mutable std::mutex space_addresses_mutex_;
    std::map<std::uint64_t, std::string> space_addresses_;

    std::unique_ptr<OwnerCodes> owner_;
    std::unique_ptr<Feed> feed_;
    std::unique_ptr<meter::Meter> meter_;
    std::unique_ptr<TrayAsks> tray_;
    std::unique_ptr<Caches> caches_;
    std::unique_ptr<Turns> turns_;
    std::unique_ptr<OwnCard> own_card_;
    std::unique_ptr<KeeperHold> keeper_;
    std::unique_ptr<cards::Cards> cards_;
    std::unique_ptr<UseCounts> use_counts_;
    std::unique_ptr<DoorHere> door_here_;
    std::unique_ptr<Rows> rows_;
    std::unique_ptr<OwnRows> own_rows_;
    std::unique_ptr<People> people_;
    std::unique_ptr<LiveDoors> live_doors_;
    std::unique_ptr<ArbiterSlot> arbiter_slot_;
    std::unique_ptr<LiveInvites> live_invites_;
    std::unique_ptr<LiveLinks> live_links_;
    std::shared_ptr<FrameLogs> frame_logs_;
    mutable std::mutex record_lock_;  // set right after construction: it holds the daemon weakly
    mutable std::mutex preview_lock_;
    std::shared_ptr<Notify> stop_wake_;
    std::shared_ptr<Notify> claim_changed_;
    std::shared_ptr<BackupDesk> backups_;
};

// The daemon's clock in whole seconds since the epoch.
inline std::uint64_t now_secs(const Daemon& d) { return d.env().now_ms() / 1000; }

// `Daemon::door_name` over a given base and local HTTP port: the base
// after its first "://" (the whole base without one); the host itself when
// it equals that, or "127.0.0.1", "localhost" or "[::1]" with ":<port>".
std::string door_name_for(std::string_view public_base, std::uint16_t port, std::string_view host);

// The four vault rows of one of the person's own spaces: "cap/<index>",
// "space_key/<index>", "record_cap/<address>", "record_key/<address>".
std::vector<std::string> own_space_slots(std::uint64_t index, std::string_view address);
// The text, or "Closed right now. Try again later." when it is empty.
std::string hours_or_default(std::string_view hours);
// A symbolic link at `link` pointing to `target`.
Result<void> make_link(const std::filesystem::path& target, const std::filesystem::path& link);
// `TARNWICK1_REPUBLISH_SECS` as decimal seconds (one leading "+" allowed);
// 3,600 when unset, not text or not a number.
std::uint64_t republish_period(const std::optional<std::string>& text);
// How long a pairing code lives: 120 s; with `test_mode` (the program's
// `TARNWICK1_TEST_MODE=1`), `TARNWICK1_TEST_CODE_SECS` as decimal seconds
// when it is a whole number from 1 to a day, so that a test sees a code
// expire without waiting two minutes.
std::chrono::seconds code_life(bool test_mode, const std::optional<std::string>& text);
// How long a live link lives unkept: 120 s; with `test_mode`,
// `TARNWICK1_TEST_LIVE_SECS` read as `code_life` reads its setting, so that
// a test sees a link lapse at the program's own pace.
std::chrono::seconds live_window(bool test_mode, const std::optional<std::string>& text);
// The presence loop's first wait and period: 300 s; with `test_mode`,
// `TARNWICK1_TEST_PRESENCE_SECS` as decimal seconds when it is a whole
// number from 1 to 300, so that a test sees an invitation left again
// without waiting five minutes.
std::chrono::seconds presence_period(bool test_mode, const std::optional<std::string>& text);

}  // namespace tarnwick::daemon
