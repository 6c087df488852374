/*
 * Builds the daemon of one profile and keeps the state its other parts share. `make` and
 * `make_as_mine` prepare the folder and open the vault, then meet in `make_with_vault`, which
 * settles the folders, runs the constructor and finishes the steps that need a built daemon. The
 * keeper record, public base, reflector, LAN address and space addresses sit behind locks of their
 * own and are handed out as copies, or lent for one call by `read_keeper`. Installing a seed also
 * drops the remembered space addresses and notes the profile's DID again.
 */
#include "daemon/daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "daemon/backups/backups.hpp"
#include "daemon/caches.hpp"
#include "daemon/data_root.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/live_links.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/owner.hpp"
#include "daemon/people/people.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "diag/meter.hpp"
#include "frames/settle.hpp"
#include "frames/updates.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "substrate/card.hpp"
#include "substrate/publisher.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/utf8.hpp"
#include "vault/key_source.hpp"
#include "vault/paths.hpp"
#include "vault/profile_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

// The signed card held for reuse, with two locks: `turn` orders whole signings against
// `clear_own_card`, while `Locked` guards only the single read or write of the value.
struct OwnCard {
    // Held through a whole signing, so that an emptying waits for it.
    std::mutex turn;
    // The outer optional is empty while no card is held; the inner one is empty for a card without
    // a photo.
    Locked<std::optional<std::pair<hail::SignedCard, std::optional<Bytes>>>> card;
};

// The person's record and its change counter. The mutex guards the record; the counter is atomic,
// so that `keeper_generation` can be polled without waiting for a save in progress.
struct KeeperHold {
    mutable std::shared_mutex mutex;
    keeper::Keeper record;
    std::atomic<std::uint64_t> generation{0};
};

namespace {

constexpr std::string_view k_device_text =
    "none: a device has no room of its own; open it from one of your other devices (Settings › Authentications › "
    "Open its control room)";
constexpr std::string_view k_builtin_feedback = "https://feedback.tarnwick.net";

// A record that cannot be loaded does not stop the daemon: the failure is logged and an empty
// record takes its place.
keeper::Keeper load_keeper(const fs::path& dir, Env& env) {
    auto loaded = keeper::Keeper::load_setting_aside(dir, env);
    if (loaded) return std::move(*loaded);
    diag("daemon", "person.json: " + loaded.error().message);
    return {};
}

// A variable that is set but empty counts as not set.
std::string feedback_url_from_env() {
    auto given = env_text("TARNWICK1_FEEDBACK_URL");
    if (given && !given->empty()) return *given;
    return std::string(k_builtin_feedback);
}

void note_profile_did(Daemon& d) {
    if (auto noted = vault::note_did(d.dir(), d.user_did()); !noted)
        diag("daemon", "could not note the profile's DID: " + noted.error().message);
}

// The folders of the profile put in order before anything reads them: the
// removed spaces swept, the library moved out of an old home placement, old
// frame ids brought forward, an update that stopped half-way put back, and
// the shipped frames copied in.
void settle_folders(const fs::path& dir, Env& env) {
    space::sweep_removed(dir, env);
    library::settle(dir);
    updates::recover_all(dir);
    renamed::bring_forward(dir);
    if (auto shipped = library::shipped_root())
        if (auto synced = library::sync_bundled(*shipped, dir); !synced)
            diag("the frames that come with Tarnwick", synced.error().message);
}

// Deletes the vault rows of one of the person's own spaces and of its
// seats, and forgets its address.
void forget_own_space(Daemon& d, std::uint64_t index, const std::string& address) {
    // The closing slash keeps the match to this address alone: without it, an address that merely
    // begins with the same text would match too.
    const std::string seats = "seat_key/" + address + "/";
    std::lock_guard lock(d.vault_lock());
    // The names are gathered first and deleted afterwards, so that no row is removed while the
    // rows are being walked.
    std::vector<std::string> rows = own_space_slots(index, address);
    for (const auto& [name, value] : d.vault().rows_but({}))
        if (name.starts_with(seats)) rows.push_back(name);
    // One row that cannot be deleted is logged and the others are still tried.
    for (const auto& row : rows)
        if (auto gone = d.vault().delete_row(row); !gone) diag("home", row + ": " + gone.error().message);
    d.forget_space_address(index);
}

// A profile paired to another device's account sets aside the home it made
// of its own before pairing, and forgets that home's keys.
void set_aside_own_home(Daemon& d) {
    std::optional<std::string> home;
    {
        // The lock ends with this block, because `forget_own_space` takes the vault lock itself
        // further down.
        std::lock_guard lock(d.vault_lock());
        home = d.vault().get_str("home");
        // Both rows are needed, the pair that `become_mine` writes. A profile with only its own
        // home lacks one of them and is left as it is.
        if (!home || !d.vault().get_str("home_link")) return;
    }
    for (const auto& [folder, record] : space::all(d.dir(), d.env())) {
        if (!record.home) continue;
        auto address = address_of_index(d, record.index);
        // Without its address a home cannot be told from the account's home, so it stays where it
        // is.
        if (!address) {
            diag("home", folder.string() + ": " + address.error().message);
            continue;
        }
        // The home the vault names is the one to keep; any other space marked as home is set
        // aside.
        if (*address == *home) continue;
        // The folder is moved before its keys are deleted. If the move fails, the keys stay with
        // the space that is still in place.
        auto moved = space::retire(d.dir(), folder, d.env());
        if (!moved) {
            diag("home", "could not set aside " + folder.string() + ": " + moved.error().message);
            continue;
        }
        diag("home", "this device is paired to " + *home + "; the home it made of its own (" + *address +
                         ") is set aside at " + moved->string());
        forget_own_space(d, record.index, *address);
    }
}

}  // namespace

std::string ListenAddress::text() const {
    if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

// `public_base_` is made from the member `addr_`, since the parameter has been moved from by then.
// The caches get a period of at least 5 seconds even when `republish` is 0 or another smaller
// number, while `republish_` keeps the number as given.
Daemon::Daemon(Made, fs::path dir, ListenAddress addr, Reaches reaches, std::unique_ptr<vault::Vault> vault,
               std::uint64_t republish, Env& env)
    : dir_(std::move(dir)),
      addr_(std::move(addr)),
      reflectors_(std::move(reaches.reflectors)),
      started_(env.steady_now()),
      republish_(republish),
      feedback_url_(feedback_url_from_env()),
      env_(env),
      publisher_(std::make_shared<hail::Publisher>(std::move(reaches.relays))),
      vault_(std::move(vault)),
      public_base_("http://" + addr_.text()),
      owner_(std::make_unique<OwnerCodes>(env)),
      feed_(std::make_unique<Feed>()),
      meter_(std::make_unique<meter::Meter>()),
      tray_(std::make_unique<TrayAsks>()),
      caches_(std::make_unique<Caches>(env, std::chrono::seconds(std::max<std::uint64_t>(republish, 5)),
                                       code_life(vault::is_test_mode(), env_text("TARNWICK1_TEST_CODE_SECS")))),
      turns_(std::make_unique<Turns>()),
      own_card_(std::make_unique<OwnCard>()),
      keeper_(std::make_unique<KeeperHold>()),
      cards_(cards::Cards::at(dir_ / "cards", env)),
      use_counts_(std::make_unique<UseCounts>(dir_, env)),
      rows_(std::make_unique<Rows>()),
      own_rows_(std::make_unique<OwnRows>()),
      people_(std::make_unique<People>()),
      live_doors_(std::make_unique<LiveDoors>()),
      arbiter_slot_(std::make_unique<ArbiterSlot>()),
      live_invites_(std::make_unique<LiveInvites>()),
      live_links_(std::make_unique<LiveLinks>(
          live_window(vault::is_test_mode(), env_text("TARNWICK1_TEST_LIVE_SECS")))),
      frame_logs_(std::make_shared<FrameLogs>()),
      stop_wake_(std::make_shared<Notify>()),
      claim_changed_(std::make_shared<Notify>()),
      backups_(std::make_shared<BackupDesk>()) {
    // The feed and the meter's lines start with nobody listening.
    (void)feed_->changes.subscribe();
    (void)meter_->lines.subscribe();
    // Reads `person.json` from the folder, so the folders must have been settled before the
    // constructor runs.
    keeper_->record = load_keeper(dir_, env);
    // The reflector last used is preferred only while it is still offered.
    if (auto last = read_relay(dir_); last && std::find(reflectors_.begin(), reflectors_.end(), *last) != reflectors_.end())
        reflector_ = std::move(last);
}

// Defined here because the owning pointers need complete types to delete, and `OwnCard` and
// `KeeperHold` are complete only in this file.
Daemon::~Daemon() = default;

Result<std::shared_ptr<Daemon>> Daemon::make(const fs::path& dir, ListenAddress addr, Reaches reaches, Env& env) {
    TRY(vault::make_profile_folder(dir));
    auto opened = TRY(vault::Vault::open(dir));
    return make_with_vault(dir, std::move(addr), std::move(reaches), std::move(opened.first), env);
}

Result<std::shared_ptr<Daemon>> Daemon::make_as_mine(const fs::path& dir, ListenAddress addr, Reaches reaches,
                                                     std::span<const std::uint8_t, 32> device, Env& env) {
    TRY(vault::make_profile_folder(dir));
    auto opened = TRY(vault::Vault::open(dir));
    // Kept before the daemon is built, so that the steps of `make_with_vault` that read the vault
    // already find this device key.
    TRY(opened.first->keep_device(hail::SigningKey(device)));
    return make_with_vault(dir, std::move(addr), std::move(reaches), std::move(opened.first), env);
}

Result<std::shared_ptr<Daemon>> Daemon::make_with_vault(const fs::path& dir, ListenAddress addr, Reaches reaches,
                                                        std::unique_ptr<vault::Vault> vault, Env& env) {
    // Must come before the constructor, which reads the profile's folder, and before `addr` is
    // moved away, since the instance record below still needs its port.
    settle_folders(dir, env);
    (void)record_instance(dir, addr.port);  // a hint for other processes; losing it loses nothing
    const std::uint64_t republish = republish_period(env_text("TARNWICK1_REPUBLISH_SECS"));
    auto d = std::make_shared<Daemon>(Made{}, dir, std::move(addr), std::move(reaches), std::move(vault), republish,
                                      env);
    // These three steps take a finished daemon, so they cannot be part of the constructor. Homes
    // are set aside last, before any caller gets the daemon.
    d->door_here_ = make_door_here(*d);
    note_profile_did(*d);
    set_aside_own_home(*d);
    return d;
}

fs::path Daemon::vault_path() const {
    std::lock_guard lock(*vault_lock_);
    return vault_->path();
}

bool Daemon::vault_created_now() const { return vault_->created_now(); }

keeper::Keeper Daemon::keeper() const {
    std::shared_lock lock(keeper_->mutex);
    return keeper_->record;
}

// Spares the copy that `keeper()` makes. The callback runs under the shared lock, so it must not
// call `change_keeper` or `replace_keeper`, which would wait for that lock forever, nor keep the
// reference after it returns.
void Daemon::read_keeper(const std::function<void(const keeper::Keeper&)>& read) const {
    std::shared_lock lock(keeper_->mutex);
    read(keeper_->record);
}

keeper::Display Daemon::display() const {
    std::shared_lock lock(keeper_->mutex);
    return keeper_->record.display;
}

// The change is made on a copy and saved before the copy takes the record's place, so a failed
// save leaves the record in memory and the generation as they were. The exclusive lock is held
// through the callback and the save: concurrent changes cannot overwrite each other, but the
// callback must not call back into any method that takes the keeper lock.
Result<void> Daemon::change_keeper(const std::function<void(keeper::Keeper&)>& change) {
    std::unique_lock lock(keeper_->mutex);
    keeper::Keeper changed = keeper_->record;
    change(changed);
    TRY(changed.save(dir_, env_));
    keeper_->record = std::move(changed);
    ++keeper_->generation;
    return {};
}

// Changes only the record in memory and writes nothing to disk; the generation still moves, so
// that pollers notice.
void Daemon::replace_keeper(keeper::Keeper record) {
    std::unique_lock lock(keeper_->mutex);
    std::swap(keeper_->record, record);
    ++keeper_->generation;
}  // the old record is dropped outside the lock's work, once the swap is done

std::uint64_t Daemon::keeper_generation() const { return keeper_->generation.load(); }

bool Daemon::removed() const {
    std::shared_lock lock(keeper_->mutex);
    return keeper_->record.removed.has_value();
}

// The first identity found wins: the person's own key in this vault, then the account this device
// is paired to, then the device's own key. The last is always there to fall back on, so the result
// is never empty.
std::string Daemon::user_did() const {
    if (auto user = vault_->user_address()) return "did:dht:" + *user;
    if (auto account = vault_->get_str("device_of")) return "did:dht:" + *account;
    return "did:dht:" + vault_->device_key().address();
}

bool Daemon::is_device() const { return vault_->get("device_of").has_value(); }

std::string Daemon::profile_name() const {
    // A path with a closing slash has an empty file name, so "profiles/work/" takes its name from
    // the parent path and gives "work", just as "profiles/work" does.
    const fs::path name = dir_.filename().empty() ? dir_.parent_path().filename() : dir_.filename();
    return utf8_replace_bad_runs(name.string());
}

std::string Daemon::public_base() const {
    std::shared_lock lock(public_base_mutex_);
    return public_base_;
}

std::string Daemon::door_name(std::string_view host) const { return door_name_for(public_base(), addr_.port, host); }

// Picks the name to use for a request's host: the host itself if it is the public base without its
// scheme, or a loopback name with this daemon's port; otherwise the public base's name. With port
// 8080, "localhost:8080" is kept, while "localhost:9000" gives way to the public base.
std::string door_name_for(std::string_view public_base, std::uint16_t port, std::string_view host) {
    const auto scheme = public_base.find("://");
    const std::string_view kept = scheme == std::string_view::npos ? public_base : public_base.substr(scheme + 3);
    const std::string suffix = ":" + std::to_string(port);
    if (host == kept) return std::string(host);
    // The size check makes the match exact. Without it, "localhost.example:8080" would pass, as it
    // begins and ends with the right parts.
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
        if (host.size() == name.size() + suffix.size() && host.starts_with(name) && host.ends_with(suffix))
            return std::string(host);
    return std::string(kept);
}

void Daemon::set_public_base(std::string base) {
    std::unique_lock lock(public_base_mutex_);
    public_base_ = std::move(base);
}

std::optional<std::string> Daemon::reflector() const {
    std::lock_guard lock(reflector_mutex_);
    return reflector_;
}

void Daemon::set_reflector(std::optional<std::string> reflector) {
    std::lock_guard lock(reflector_mutex_);
    reflector_ = std::move(reflector);
}

std::optional<std::string> Daemon::lan_address() const {
    std::shared_lock lock(lan_mutex_);
    return lan_address_;
}

void Daemon::set_lan_address(std::optional<std::string> address) {
    std::unique_lock lock(lan_mutex_);
    lan_address_ = std::move(address);
}

// Looks only at what has been remembered; an index not in the map gives nothing and is not worked
// out here.
std::optional<std::string> Daemon::space_address(std::uint64_t index) const {
    std::lock_guard lock(space_addresses_mutex_);
    auto found = space_addresses_.find(index);
    if (found == space_addresses_.end()) return std::nullopt;
    return found->second;
}

std::map<std::uint64_t, std::string> Daemon::space_addresses() const {
    std::lock_guard lock(space_addresses_mutex_);
    return space_addresses_;
}

void Daemon::remember_space_address(std::uint64_t index, std::string address) {
    std::lock_guard lock(space_addresses_mutex_);
    space_addresses_[index] = std::move(address);
}

void Daemon::forget_space_address(std::uint64_t index) {
    std::lock_guard lock(space_addresses_mutex_);
    space_addresses_.erase(index);
}

// The remembered addresses go before the seed is replaced, so that none from before is left beside
// the new one. If the vault refuses the seed, the map stays empty and the noted DID is not
// touched.
Result<void> Daemon::install_seed_with(const hail::Seed& seed,
                                      const std::vector<std::pair<std::string, SecretBytes>>& rows, Env& env) {
    {
        std::lock_guard lock(space_addresses_mutex_);
        space_addresses_.clear();
    }
    {
        std::lock_guard lock(*vault_lock_);
        TRY(vault_->install_seed_with(seed, rows, env));
    }
    note_profile_did(*this);
    return {};
}

Result<void> Daemon::install_seed(const hail::Seed& seed) {
    {
        // Released before the vault lock is taken: never two at once.
        std::lock_guard lock(space_addresses_mutex_);
        space_addresses_.clear();
    }
    {
        std::lock_guard lock(*vault_lock_);
        TRY(vault_->install_seed(seed));
    }
    // Comes after the vault has taken the seed, because the DID is read back from the vault.
    note_profile_did(*this);
    return {};
}

// Joins this profile to an account: its seed first, then the two home rows that
// `set_aside_own_home` looks for when the daemon is next made. A failing step returns at once and
// what came before it stays stored.
Result<void> Daemon::become_mine(const hail::Seed& seed, std::string_view home, std::string_view home_link) {
    TRY(install_seed(seed));
    {
        std::lock_guard lock(*vault_lock_);
        TRY(vault_->put("home", as_bytes(home)));
        TRY(vault_->put("home_link", as_bytes(home_link)));
    }
    // Drops the card signed before the new seed. As this waits for the signing turn, the caller
    // must not hold `own_card_turn`.
    clear_own_card();
    return {};
}

// Waits for a signing in progress, so that its card cannot be put back after the emptying.
void Daemon::clear_own_card() {
    std::lock_guard turn(own_card_->turn);
    own_card_->card.set(std::nullopt);
}
// Empties the card without taking the turn, so it can also be called by a thread that holds it; a
// signing in progress may still store its card afterwards.
void Daemon::forget_own_card() { own_card_->card.set(std::nullopt); }
// Whoever signs holds this from before the signing until `keep_own_card` has stored the result;
// `keep_own_card` does not take it itself.
std::mutex& Daemon::own_card_turn() const { return own_card_->turn; }
std::optional<std::pair<hail::SignedCard, std::optional<Bytes>>> Daemon::held_own_card() const {
    return own_card_->card.copy();
}
void Daemon::keep_own_card(hail::SignedCard card, std::optional<Bytes> photo) {
    own_card_->card.set(std::make_pair(std::move(card), std::move(photo)));
}

std::string Daemon::control_url() {
    if (is_device()) return std::string(k_device_text);
    return pair_url(*this, "settings");
}

// Two rows are named by the space's index and two by its address: index 2 and address "abc" give
// "cap/2", "space_key/2", "record_cap/abc" and "record_key/abc". The seats' keys are not among
// them; `forget_own_space` finds those by prefix.
std::vector<std::string> own_space_slots(std::uint64_t index, std::string_view address) {
    const std::string i = std::to_string(index);
    const std::string a(address);
    return {"cap/" + i, "space_key/" + i, "record_cap/" + a, "record_key/" + a};
}

std::string hours_or_default(std::string_view hours) {
    if (hours.empty()) return "Closed right now. Try again later.";
    return std::string(hours);
}

// An existing entry at `link` is not replaced but reported as an error.
Result<void> make_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) return fail(ErrorKind::io, "linking " + link.string() + " to " + target.string() + ": " + ec.message());
    return {};
}

// Reads whole decimal seconds, with one leading plus allowed: "+90" gives 90 and "0" gives 0.
// Missing, empty or other text, such as "90s" or "-5", gives the usual 3600.
std::uint64_t republish_period(const std::optional<std::string>& text) {
    if (!text) return 3600;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Nineteen digits at most keep the sum below from overflowing: the largest such number, just
    // under 10^19, fits in 64 bits, while twenty digits might not.
    if (digits.empty() || digits.size() > 19) return 3600;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 3600;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Two minutes, unless `test_seconds` yields a value of its own.
std::chrono::seconds code_life(bool test_mode, const std::optional<std::string>& text) {
    return test_seconds(test_mode, text).value_or(std::chrono::seconds(120));
}

std::chrono::seconds live_window(bool test_mode, const std::optional<std::string>& text) {
    return test_seconds(test_mode, text).value_or(livelink::k_window);
}

// A test value can only shorten the period: one longer than the usual tick is dropped and the
// usual tick is used.
std::chrono::seconds presence_period(bool test_mode, const std::optional<std::string>& text) {
    constexpr std::chrono::seconds usual{people::k_tick_s};
    const auto hurried = test_seconds(test_mode, text);
    return hurried && *hurried <= usual ? *hurried : usual;
}

}  // namespace tarnwick::daemon
