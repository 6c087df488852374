/*
 * Works out what a start needs from the environment, the given lists and the disk: the data root,
 * the profile name, the relay and reflector lists, the resource folders and the open-file limit.
 * The profile is chosen in a fixed order: an older `profiles/` folder is moved first, then the
 * asked name, the tray's active profile and the folders on disk are tried in turn. Lookups by
 * identity walk the same sorted listing as the last of these steps. No result is kept between
 * calls.
 */
#include "daemon/data_root.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "release/tray.hpp"
#include "substrate/relay.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

const std::vector<std::string> k_builtin_relays = {
    "https://relay1.tarnwick.net", "https://relay2.tarnwick.net", "https://relay3.tarnwick.net",
    "https://relay4.tarnwick.net"};
const std::vector<std::string> k_builtin_reflectors = {
    "m1.reflector.tarnwick.net:7473", "m2.reflector.tarnwick.net:7473", "m3.reflector.tarnwick.net:7473",
    "m4.reflector.tarnwick.net:7473"};

namespace {

constexpr std::string_view k_did_prefix = "did:dht:";

// An empty variable counts as unset, so that `XDG_DATA_HOME=` falls through to the home folder
// instead of giving the relative path "tarnwick".
std::optional<std::string> set_and_not_empty(const char* name) {
    auto value = env_text(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Items split at commas, each trimmed, empty ones dropped.
std::vector<std::string> listed(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma `find` gives npos and `substr(0, npos)` takes the rest, so the last item
        // needs no case of its own: "a, ,b" gives "a" and "b".
        const std::string_view item = trim_unicode_space(text.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Follows links, so a link to a folder counts; a path that is absent or cannot be read answers
// false instead of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::optional<std::chrono::seconds> test_seconds(bool test_mode, const std::optional<std::string>& text) {
    // Five digits are enough for the largest value, 86,400, and keep the sum below far from
    // overflow; a longer text such as "000060" is refused even though its value is in range.
    if (!test_mode || !text || text->empty() || text->size() > 5) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        // One other character refuses the whole text: "90s", "+90" and " 90" give none, not 90.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > 86'400) return std::nullopt;
    return std::chrono::seconds(value);
}

fs::path data_root_from(const std::optional<std::string>& override_text, const fs::path& home) {
    if (override_text && !override_text->empty()) return *override_text;
    if (auto xdg = set_and_not_empty("XDG_DATA_HOME")) return fs::path(*xdg) / "tarnwick";
    return home / ".local" / "share" / "tarnwick";
}

fs::path own_data_of(const fs::path& profile) {
    const fs::path normal = profile.lexically_normal();
    // "/d/accounts/ann/" normalises to a path with an empty last part, whose parent is still the
    // profile. Dropping that part first makes both spellings answer "/d/accounts". The disk is not
    // asked, so links stay unresolved.
    const fs::path parent = (normal.has_filename() ? normal : normal.parent_path()).parent_path();
    if (parent.filename() == "accounts") return parent;
    return normal;
}

Result<std::string> process_profile(const fs::path& data_root) {
    const auto asked = env_text("TARNWICK1_PROFILE");
    return resolve_profile(data_root, asked ? std::optional<std::string_view>(*asked) : std::nullopt);
}

Result<std::string> resolve_profile(const fs::path& data_root, std::optional<std::string_view> asked) {
    // First, because the lookups below read `accounts/`: going on after a failed move could settle
    // on "default" while the profiles still sit in the older folder.
    TRY(move_profiles_to_accounts(data_root));
    const std::string_view wanted = asked ? trim_unicode_space(*asked) : std::string_view();
    // An identity asked for outright must be found or the call fails; the tray's remembered one
    // below may be out of date and merely falls through.
    if (wanted.starts_with(k_did_prefix)) {
        if (auto found = profile_by_did(data_root, wanted)) return *found;
        return fail(ErrorKind::not_found,
                    "no profile with the ID " + std::string(wanted) + " under " + data_root.string());
    }
    // A plain name is returned without looking for its folder, so a profile that does not exist
    // yet can be named.
    if (!wanted.empty()) return std::string(wanted);

    if (const auto active = release::Tray::load(data_root).active) {
        if (active->starts_with(k_did_prefix)) {
            if (auto found = profile_by_did(data_root, *active)) return *found;
        } else if (!active->empty() && is_folder(data_root / "accounts" / *active)) {
            return *active;
        }
    }
    const auto names = profile_folders(data_root);
    // Several folders give no ground for a choice, so they end at "default" just as none does,
    // whether or not such a folder exists.
    if (names.size() == 1) return names.front();
    return std::string("default");
}

Result<void> move_profiles_to_accounts(const fs::path& data_root) {
    const fs::path older = data_root / "profiles";
    const fs::path current = data_root / "accounts";
    std::error_code ec;
    // A link (left by an earlier move) or a file is not the older folder.
    if (fs::symlink_status(older, ec).type() != fs::file_type::directory) return {};
    if (fs::exists(current, ec)) {
        std::error_code list_error;
        // An empty older folder beside the current one has nothing to move and is left alone. One
        // that cannot be listed counts as not empty and ends in the conflict.
        const bool empty = fs::is_empty(older, list_error);
        if (!list_error && empty) return {};
        return fail(ErrorKind::conflict, "both " + older.string() + " and " + current.string() +
                                             " exist; move the folders of profiles/ into accounts/ by hand, then "
                                             "start again");
    }
    fs::rename(older, current, ec);
    if (ec)
        return fail(ErrorKind::io,
                    "could not move " + older.string() + " to " + current.string() + ": " + ec.message());
    std::fprintf(stderr, "moved %s to %s\n", older.c_str(), current.c_str());
    // The target is relative, so the link still fits when the whole data root is moved. A failure
    // here is only printed, since the profiles are already in their new place.
    fs::create_directory_symlink("accounts", older, ec);
    if (ec) std::fprintf(stderr, "could not leave %s as a link to accounts/: %s\n", older.c_str(), ec.message().c_str());
    return {};
}

std::vector<std::string> profile_folders(const fs::path& data_root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(data_root / "accounts", ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error midway ends the walk but keeps the names read so far.
        if (ec) break;
        std::string name = it->path().filename().string();
        std::error_code kind_error;
        if (!utf8_valid(name) || !it->is_directory(kind_error)) continue;
        names.push_back(std::move(name));
    }
    // A directory lists its entries in no set order; sorting also settles which profile
    // `profile_by_did` meets first if two record the same identity.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> profile_by_did(const fs::path& data_root, std::string_view did) {
    for (const auto& name : profile_folders(data_root))
        if (vault::profile_did(data_root / "accounts" / name) == did) return name;
    return std::nullopt;
}

std::vector<std::string> relays_for(const std::vector<std::string>& given, const std::optional<std::string>& env) {
    if (!given.empty()) return given;
    // Set but empty is not the same as unset: "" or "," gives an empty list, not the built-in
    // relays.
    if (env) return listed(*env);
    return k_builtin_relays;
}

std::vector<std::string> reflectors_for(const std::vector<std::string>& given,
                                        const std::optional<std::string>& env) {
    if (!given.empty()) return given;
    if (env) return listed(*env);
    if (hail::relay::publish_allowed()) return k_builtin_reflectors;
    return {};
}

std::optional<fs::path> own_program() {
    std::error_code ec;
    // The kernel's own link to the running program, so the answer depends neither on argv[0] nor
    // on the search path.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::vector<fs::path> resource_dirs() {
    const auto program = own_program();
    if (!program || !program->has_parent_path()) return {};
    const fs::path folder = program->parent_path();
    // Candidates only: none is checked to exist, and the ".." parts stay unresolved.
    return {folder, folder / ".." / "Resources", folder / ".." / "lib" / "tarnwick-tray"};
}

std::optional<unsigned long long> open_files_aim(unsigned long long soft, unsigned long long hard) {
    // Soft 1,024 with hard 4,096 aims at 4,096; with an unlimited hard limit it aims at 65,536. A
    // soft limit already at or above the aim gives none, so it is never lowered.
    const unsigned long long aim = std::min<unsigned long long>(hard, 65'536);
    if (aim <= soft) return std::nullopt;
    return aim;
}

void raise_open_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    auto aim = open_files_aim(limit.rlim_cur, limit.rlim_max);
    // With a soft limit of 1,024 the tries run 65,536, 32,768 and so on down to 2,048; the next
    // half is no gain and ends the loop with the limit unchanged.
    while (aim && *aim > limit.rlim_cur) {
        // The copy carries the hard limit as read, since an unprivileged process that lowers it
        // cannot raise it again.
        rlimit wanted = limit;
        wanted.rlim_cur = static_cast<rlim_t>(*aim);
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
        *aim /= 2;
    }
}

}  // namespace tarnwick::daemon
