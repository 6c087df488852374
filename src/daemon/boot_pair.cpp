/*
 * Turns a pairing link into a paired profile folder. `pair` hands `pair_with` a claim that runs
 * `claim_at`, which splits the link, picks a way on the local network or the relays, and lets
 * `claim_over` talk through the three functions made by `peer_claim_ways`. The device key comes
 * from the key file that `mark_of_fresh_device` may have left, so the mark shown earlier belongs
 * to the key that claims. A claim taken over the local network leaves its door in a map shared by
 * the whole process, which `lan_door_claimed` reads.
 */
#include "daemon/boot_pair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "daemon/reach/reach.hpp"
#include "daemon/tap.hpp"
#include "model/identity_mark.hpp"
#include "model/pairing_links.hpp"
#include "peer/envelope.hpp"
#include "peer/errors.hpp"
#include "peer/hello.hpp"
#include "peer/locators.hpp"
#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "peer/verbs.hpp"
#include "substrate/capability.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::boot {
namespace {

namespace fs = std::filesystem;

std::string device_did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

// The key file, written whole and never readable by others.
Result<void> write_key_file(const fs::path& path, ByteView key) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The error code is tested, not the return value, since create_directories also returns false
    // when the folder is already there.
    if (ec) return fail(ErrorKind::io, "making " + path.parent_path().string() + ": " + ec.message());
    WriteOptions options;
    options.mode = 0600;
    return write_whole(path, as_text(key), options);
}

// A missing file and one of any length but 32 bytes both give none, so a cut-off key of 31 bytes
// is replaced by the callers instead of failing them.
std::optional<SecretArray<32>> read_key_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<SecretArray<32>> out;
    if (bytes.size() == 32) {
        out.emplace();
        std::copy(bytes.begin(), bytes.end(), out->data());
    }
    // Wiped whatever the length was, since a file of the wrong size may still hold part of a key.
    secure_wipe(bytes.data(), bytes.size());
    return out;
}

// What a person can do when the other computer was found nowhere: the
// words after the transport's own sentence.
constexpr std::string_view k_found_nowhere =
    ": the computer that made this link was not found. No record relay answered for it, and the link names "
    "no way to it on your local network. Either open its home to your local network (start Tarnwick there "
    "with `--lan`) and pair with the link it then offers, or name a record relay that both computers reach "
    "(`--relay <url>` on each).";

// The same when the link named a way on the local network.
std::string not_answered_at(std::string_view origin) {
    return ": the computer at " + peer::host_of(origin) +
           " did not answer on your local network. Check that Tarnwick runs there with `--lan`, that this "
           "computer is on the same network, and that the link is fresh: it works once, for two minutes.";
}

// Where a claim of this process was taken at a way on the local network,
// by the home's address: the home's first exchange goes there too.
struct ClaimedAt {
    std::mutex mutex;
    // `std::less<>` lets a string_view be looked up without building a string first.
    std::map<std::string, std::string, std::less<>> doors;
};
ClaimedAt& claimed_at() {
    static ClaimedAt held;
    return held;
}

// Goes by the opening words of the message, so rewording that sentence in the transport would
// silently drop the advice added in this file. Advice is appended at the end, which keeps the test
// true for an error that already carries some.
bool not_reached(const Error& error) { return error.message.starts_with("could not reach their Tarnwick ("); }

SecretArray<32> fresh_key() {
    const auto made = hail::CapabilityKey::generate();
    SecretArray<32> out;
    std::copy_n(made.bytes().data(), 32, out.data());
    return out;
}

}  // namespace

std::optional<std::string> lan_door_of(std::string_view link, const std::optional<std::string>& here) {
    const std::string origin = pairing::served_origin(link);
    if (origin.empty()) return std::nullopt;
    const auto place = peer::place(peer::host_of(origin), here);
    if (place != peer::Place::near && place != peer::Place::local && place != peer::Place::here) return std::nullopt;
    // The name is refused even when its place passed the test above.
    if (peer::bare_host(peer::host_of(origin)) == "localhost") return std::nullopt;
    const auto parts = link_parts(link);
    if (!parts) return std::nullopt;
    const auto home = read_home_link(parts->first);
    if (!home) return std::nullopt;
    return origin + "/t/" + home->address;
}

// Hands out a copy made under the lock, so a later claim may replace the entry freely.
std::optional<std::string> lan_door_claimed(std::string_view home_address) {
    auto& held = claimed_at();
    std::lock_guard lock(held.mutex);
    const auto found = held.doors.find(home_address);
    if (found == held.doors.end()) return std::nullopt;
    return found->second;
}

// The lambdas hold copies of the link, the relays and the device key, so the returned ways may
// outlive the arguments.
ClaimWays peer_claim_ways(std::string home_link, std::vector<std::string> relays, std::optional<std::string> here,
                          const hail::SigningKey& device, std::optional<std::string> lan_door) {
    ClaimWays ways;
    ways.doors = [home_link, relays = std::move(relays), here = std::move(here),
                  lan_door = std::move(lan_door)]() -> Result<std::vector<std::string>> {
        // A way on the local network the link names is the one asked: no
        // relay need answer for a computer in the same room.
        if (lan_door) return std::vector<std::string>{*lan_door};
        auto doors = doors_of_link(home_link, relays, here);
        // Only a home that was not reached gets the advice; an error of another kind goes on as it
        // came.
        if (!doors && not_reached(doors.error())) {
            Error error = doors.error();
            error.message += k_found_nowhere;
            return std::unexpected(std::move(error));
        }
        return doors;
    };
    ways.hello = [home_link, device](const std::string& door) -> Result<std::string> {
        // The link is read at each request, so a malformed one fails the request and not the
        // making of the ways.
        const HomeLink home = TRY(read_home_link(home_link));
        auto token = peer::sign_in(door, home.address, home.door_key, peer::Signer{device_did(device), std::nullopt, device});
        if (!token) return std::unexpected(Error(token.error()));
        return std::move(*token);
    };
    ways.ask = [home_link](const std::string& door, const std::string& line, const std::string& body,
                           std::uint64_t secs) -> Result<std::pair<int, std::string>> {
        const HomeLink home = TRY(read_home_link(home_link));
        auto reply = peer::envelope_within(door, home.address, home.door_key, line, body, secs);
        if (!reply) return std::unexpected(Error(reply.error()));
        // A status other than 200 is still a value here, not an error: `claim_over` needs to see a
        // 404 to go on to the next door.
        return std::pair<int, std::string>{reply->status, std::move(reply->body)};
    };
    return ways;
}

Result<std::pair<std::string, std::string>> link_parts(std::string_view link) {
    auto parts = TRY(pairing::pair_link_parts(link));
    if (const auto scheme = parts.first.find("://"); scheme != std::string::npos)
        if (const auto hash = parts.first.find('#', scheme); hash != std::string::npos)
            parts.first.erase(0, hash);
    return parts;
}

Result<Accepted> claim_at(std::string_view link, const std::vector<std::string>& relays,
                          const hail::SigningKey& device, const keeper::About& about,
                          const std::optional<std::string>& here) {
    const auto [home_link, code] = TRY(link_parts(link));
    // The code goes on a line of its own words: one that would add words
    // to the line is no code.
    TRY(peer::line_word(code, "a pairing code"));
    const auto lan_door = lan_door_of(link, here);
    // Its listener's certificate is its own: the envelope's seal under the
    // link's key is what tells the person's home from another.
    if (lan_door) peer::wt::note_named_lan(peer::host_of(*lan_door));
    // Blocks while the person decides, up to about 215 seconds once the claim is placed: a waiting
    // line of 35 may still begin just before the 180 are over.
    auto yes = claim_over(code, device, about, peer_claim_ways(home_link, relays, here, device, lan_door));
    // With a way on the local network, `ways.doors` returns before it could add its own advice, so
    // the message gets just one of the two.
    if (!yes && lan_door && not_reached(yes.error())) {
        Error error = yes.error();
        error.message += not_answered_at(*lan_door);
        return std::unexpected(std::move(error));
    }
    // Kept only after a yes; a later claim at the same home replaces the door.
    if (const auto home = read_home_link(home_link); yes && lan_door && home) {
        auto& held = claimed_at();
        std::lock_guard lock(held.mutex);
        held.doors.insert_or_assign(home->address, *lan_door);
    }
    return yes;
}

// Pass the folder without a trailing "/": "me" gives "me.device.key" beside it, while "me/" would
// put the file inside.
fs::path fresh_key_path(const fs::path& profile_folder) {
    // Appended, not in place of an extension: two folders that differ after
    // a dot never share one fresh key.
    fs::path path = profile_folder;
    path += ".device.key";
    return path;
}

Result<std::string> mark_of_fresh_device(const fs::path& profile_folder) {
    const fs::path path = fresh_key_path(profile_folder);
    auto key = read_key_file(path);
    if (!key) {
        key = fresh_key();
        // Saved before the mark is given out: `pair_with` must find this same key, or the device
        // would claim under another mark than the one shown.
        TRY(write_key_file(path, key->view()));
    }
    const hail::SigningKey device(std::span<const std::uint8_t, 32>(key->data(), 32));
    return mark::of_did(device_did(device));
}

Result<Paired> pair_with(const fs::path& profile_folder, std::string_view link, const ClaimFn& claim) {
    // Both refusals come before the key file is touched, so a profile already in use keeps
    // whatever lies there.
    if (Boot::load(profile_folder)) return fail(ErrorKind::conflict, "this profile is a device already");
    if (fs::is_regular_file(profile_folder / "vault.sealed"))
        return fail(ErrorKind::conflict, "this profile is somebody already; pair a fresh one");
    const fs::path key_path = fresh_key_path(profile_folder);
    // `value_or` takes its argument ready-made, so a spare key is generated and dropped even when
    // the file held one.
    SecretArray<32> key = read_key_file(key_path).value_or(fresh_key());
    std::error_code ignored;
    fs::remove(key_path, ignored);  // a failed pairing shows a new mark next time
    // From here until the result is returned or saved, `key` in memory is what holds the device
    // key.
    const hail::SigningKey device(std::span<const std::uint8_t, 32>(key.data(), 32));
    keeper::About about = keeper::About::this_machine();
    about.daemon = true;
    about.shared_only = !vault::can_keep_a_vault();
    auto claimed = claim(link, device, about);
    // Matches the exact sentence `claim_over` builds around the state "declined"; the two must
    // change together. Any other state, or "no answer", passes on unchanged.
    if (!claimed && claimed.error().message == "the person did not accept this device (declined)") {
        // Printed as the command's last words: what the "No" means here.
        Error error = claimed.error();
        error.message += ": they said no on the computer that made the link, so this one was not paired and "
                         "nothing on it changed. To try again, make a new link there.";
        return std::unexpected(std::move(error));
    }
    Accepted yes = TRY(std::move(claimed));
    // Parsed again because the claim returns only the person's answer, while the home's address
    // and link come from the pairing link itself.
    const auto [home_link, code] = TRY(link_parts(link));
    const HomeLink home = TRY(read_home_link(home_link));
    // The seed is looked at first: an answer with both a seed and a key makes a `Mine`, and no
    // boot file is written. The caller then holds the only copy of the device key.
    if (yes.seed) return Mine{home.address, home_link, std::move(*yes.seed), std::move(key)};
    if (!yes.key) return fail(ErrorKind::invalid, "the yes carried no key: pair at a computer on this build");
    Boot boot;
    boot.person = yes.person;
    // The boot file takes the key as hex, 64 characters for the 32 bytes; the plain string is
    // wiped as soon as the secret is built from it.
    std::string hex = hex_encode(key.view());
    boot.device_key = SecretBytes(as_bytes(hex));
    secure_wipe(hex.data(), hex.size());
    boot.delegation = yes.delegation;
    boot.home = home.address;
    boot.home_link = home_link;
    // Saved before the result is returned, so a `Device` always has its boot file. The data key is
    // not put into `boot`; it leaves only in the result.
    TRY(boot.save(profile_folder));
    return Device{std::move(boot), std::move(*yes.key)};
}

Result<Paired> pair(const fs::path& profile_folder, std::string_view link, const std::vector<std::string>& relays) {
    const auto here = daemon::lan_ip();
    // Capturing by reference is enough, as `pair_with` calls the claim before it returns and does
    // not keep it.
    return pair_with(profile_folder, link,
                     [&relays, &here](std::string_view at, const hail::SigningKey& device, const keeper::About& about) {
                         return claim_at(at, relays, device, about, here);
                     });
}

}  // namespace tarnwick::boot
