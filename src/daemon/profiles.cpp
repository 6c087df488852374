/*
 * Lists the profile folders beside this daemon's own and passes the owner's wishes to the tray. An
 * ask is checked against the tray's state and the folders on disk, then put in a mailbox with the
 * steady time. The take functions empty that mailbox and drop an ask that has grown old. Renaming
 * and switching share one mailbox, told apart by a flag, while discarding has its own.
 */
#include "daemon/profiles.hpp"

#include <algorithm>
#include <filesystem>

#include "daemon/control_probe.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/tray_asks.hpp"
#include "model/folder_names.hpp"
#include "model/keeper.hpp"
#include "util/utf8.hpp"
#include "vault/key_source.hpp"
#include "vault/paths.hpp"

namespace tarnwick::profiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_managed = "this server's profiles are added and named with tarnwick-manager.sh";
constexpr std::string_view k_needs_letter = "a profile's name needs a letter or a number";

fs::path accounts(daemon::Daemon& d) { return d.dir().parent_path(); }

// Returns the subfolder names sorted, since directory order is not fixed. A folder that cannot be
// opened gives an empty list, and an error midway ends the walk with the names found so far. Names
// that are not valid UTF-8 are left out.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind;
        std::string name = it->path().filename().string();
        if (utf8_valid(name) && it->is_directory(kind)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder name a free name makes, or the refusal.
Result<std::string> folder_name(daemon::Daemon& d, std::string_view wanted) {
    std::string name = remix::safe_folder_name(wanted);
    // A chosen name of the "default_2" kind is refused too, since `unnamed` would go on treating
    // that profile as not yet named.
    if (name.empty() || unnamed(name)) return fail(ErrorKind::invalid, std::string(k_needs_letter));
    // A name the vault would refuse to open must not become a folder.
    TRY(vault::profile_dir(accounts(d).parent_path(), name));
    const auto existing = names_in(accounts(d));
    if (std::find(existing.begin(), existing.end(), name) != existing.end())
        return fail(ErrorKind::conflict, "there is already a profile named " + name);
    return name;
}

// The limit is exclusive: an ask 2.9 s old still counts, one exactly 3 s old does not. Steady time
// keeps a change of the wall clock from affecting it.
bool fresh_ask(daemon::Daemon& d, Instant at) {
    return d.env().steady_now() - at < std::chrono::seconds(3);
}

}  // namespace

ordered_json Profile::to_json() const {
    ordered_json out = ordered_json::object();
    out["name"] = name;
    out["label"] = label;
    out["running"] = running;
    out["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
    out["current"] = current;
    return out;
}

bool unnamed(std::string_view name) {
    if (name == "default") return true;
    if (!name.starts_with("default_")) return false;
    std::string_view number = name.substr(8);
    if (number.starts_with('+')) number.remove_prefix(1);
    // Ten digits are enough for any 32-bit number and keep the 64-bit sum below from overflowing.
    // "default_4294967295" passes, while "default_4294967296" fails the final comparison.
    if (number.empty() || number.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= 4'294'967'295ULL;
}

std::vector<Profile> list(daemon::Daemon& d) {
    const std::string current = d.profile_name();
    const fs::path parent = accounts(d);
    const auto names = names_in(parent);
    std::vector<std::pair<std::string, fs::path>> folders;
    for (const auto& name : names) folders.emplace_back(name, parent / name);
    const auto labels = keeper::profile_labels(folders, d.env());
    std::vector<Profile> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Profile p;
        p.name = names[i];
        // Falls back to the folder name if there are fewer labels than folders.
        p.label = i < labels.size() ? labels[i] : names[i];
        p.current = names[i] == current;
        // The current profile is this process, so its control socket is not probed. The port is
        // read only for a running profile; a stopped one shows null whatever its folder holds.
        p.running = p.current || control::is_live(folders[i].second);
        if (p.running) p.port = daemon::read_instance(folders[i].second);
        out.push_back(std::move(p));
    }
    return out;
}

Result<std::optional<std::string>> ask_rename(daemon::Daemon& d, std::string_view wanted) {
    if (d.tray().managed()) return fail(ErrorKind::forbidden, std::string(k_managed));
    // An empty success, not a refusal: without the tray, or once the profile has a real name,
    // there is nothing to ask and the caller can carry on.
    if (!d.tray().supervised || !unnamed(d.profile_name())) return std::optional<std::string>();
    std::string name = TRY(folder_name(d, wanted));
    // The `true` marks a rename; `ask_switch` puts `false`, and `take_switch` hands the flag on.
    d.tray().switch_ask.set(daemon::SwitchAsk{name, true, d.env().steady_now()});
    return std::optional<std::string>(std::move(name));
}

// Three cases: a fresh profile with a wanted name, a fresh one without, which gets the next free
// default name, and an existing one, which must match a folder exactly.
Result<std::string> ask_switch(daemon::Daemon& d, std::optional<std::string_view> name, bool fresh) {
    if (d.tray().managed()) return fail(ErrorKind::forbidden, std::string(k_managed));
    if (!d.tray().supervised) return fail(ErrorKind::forbidden, "start Tarnwick from the tray to switch profiles");
    std::string chosen;
    if (fresh && name) {
        chosen = TRY(folder_name(d, *name));
    } else if (fresh) {
        const auto existing = names_in(accounts(d));
        const auto taken = [&](const std::string& n) {
            return std::find(existing.begin(), existing.end(), n) != existing.end();
        };
        // "default", then "default_2", "default_3", ...: the tray numbers
        // new profiles from 2.
        chosen = "default";
        // With "default" and "default_2" present, this stops at "default_3". A gap is filled
        // first: with only "default" and "default_3", it picks "default_2".
        for (std::uint64_t n = 2; taken(chosen); ++n) chosen = "default_" + std::to_string(n);
    } else {
        const std::string wanted(name.value_or(""));
        const auto existing = names_in(accounts(d));
        if (std::find(existing.begin(), existing.end(), wanted) == existing.end())
            return fail(ErrorKind::not_found, "no profile named " + wanted);
        chosen = wanted;
    }
    d.tray().switch_ask.set(daemon::SwitchAsk{chosen, false, d.env().steady_now()});
    return chosen;
}

// Returns the reason for refusing, or none when a discard is allowed. The profile must still have
// a default folder name and a blank display name, and another profile must exist so that one
// remains.
std::optional<std::string> discard_refused(daemon::Daemon& d) {
    if (d.tray().managed() || !d.tray().supervised) return "only Tarnwick's tray can cancel an account";
    if (unnamed(d.profile_name()) && trim_unicode_space(d.display().name).empty()) {
        if (names_in(accounts(d)).size() < 2) return "this is the only account on this computer";
        return std::nullopt;
    }
    return "only an account still being set up can be canceled";
}

Result<void> ask_discard(daemon::Daemon& d) {
    if (auto refused = discard_refused(d)) return fail(ErrorKind::forbidden, *refused);
    // The key goes before the ask is put, so if forgetting it fails, the tray is never asked to
    // discard.
    TRY(vault::forget_key(d.dir()));
    d.tray().tray_ask.set(daemon::TrayAsk{"discard", d.env().steady_now()});
    return {};
}

// Taking empties the mailbox before the age is checked, so a stale ask is gone for good and cannot
// come back on a later call.
std::optional<std::pair<std::string, bool>> take_switch(daemon::Daemon& d) {
    auto ask = d.tray().switch_ask.take();
    if (!ask || !fresh_ask(d, ask->at)) return std::nullopt;
    return std::pair{std::move(ask->name), ask->rename};
}

std::optional<std::string> take_tray_ask(daemon::Daemon& d) {
    auto ask = d.tray().tray_ask.take();
    if (!ask || !fresh_ask(d, ask->at)) return std::nullopt;
    return std::move(ask->text);
}

}  // namespace tarnwick::profiles
