#pragma once
// A computer claims itself at a person's home with a pairing link: it signs
// in at one of the home's doors as its own device key alone, places a
// `DEVICE.CLAIM` with the link's code and a description of itself, and
// waits for the person's answer. Both roads take this: a fresh folder
// pairing at its first start (`pair`) and a running profile pairing
// through the daemon. Blocking; never on one of the peer runtime's threads.
// The requests go through `ClaimWays`, which the peer transport fills in
// (`peer_claim_ways`) and tests play by hand.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/keeper_device.hpp"
#include "substrate/keys.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::boot {

// The person's yes: their user address, the delegation (unpadded base64url
// of its compact JSON, keys in byte order), and the data key or the seed
// when one was sealed to this device's key and opens to 32 bytes.
struct Accepted {
    std::string person;
    std::string delegation;
    std::optional<SecretArray<32>> key;
    std::optional<SecretArray<32>> seed;
};

// The requests of a claim.
struct ClaimWays {
    // The home's doors, in order.
    std::function<Result<std::vector<std::string>>()> doors;
    // A session token from the door.
    std::function<Result<std::string>(const std::string& door)> hello;
    // One line at the door: its status and body, within `secs`.
    std::function<Result<std::pair<int, std::string>>(const std::string& door, const std::string& line,
                                                      const std::string& body, std::uint64_t secs)>
        ask;
};

// The limits of a claim: the first line's, each waiting line's, and the
// whole wait for the person.
inline constexpr std::uint64_t k_claim_secs = 10;
inline constexpr std::uint64_t k_claim_wait_secs = 35;
inline constexpr std::chrono::seconds k_claim_whole{180};

// The claim with `code` over `ways`, this device being `device`, at the
// first door that signs in and takes it (a 404 is a door that enrols
// nobody: the next is asked); the whole wait is measured on `env`'s
// steady clock. Pure but for the ways
// (boot_claim.cpp, which the fuzz build takes without the daemon).
Result<Accepted> claim_over(std::string_view code, const hail::SigningKey& device, const keeper::About& about,
                            const ClaimWays& ways, Env& env = Env::system());

// How the claim reads the door's answers; none of them does I/O.
// One answer: a 200 whose body is JSON (nesting and NUL bytes refused as
// every outside reader refuses them), else the door's refusal, its body as
// text with bad bytes replaced.
Result<json> claim_answer(const std::pair<int, std::string>& answer);
// The answer's `state` string; empty when it has none.
std::string claim_state(const json& answer);
// The yes of an "accepted" answer: the person named by its signed
// delegation, that delegation re-encoded, and the key and seed when each
// opens with `device` under its label to exactly 32 bytes.
Result<Accepted> accepted_of(const json& answer, const hail::SigningKey& device);

// The peer transport's ways to the home of `home_link`: `lan_door` when
// given, else its doors from its record on `relays` as seen from `here` (a
// record no relay holds says what the person can do), a sign-in as
// `device` alone (no delegation) under the link's door key, and lines over
// envelope ways.
ClaimWays peer_claim_ways(std::string home_link, std::vector<std::string> relays, std::optional<std::string> here,
                          const hail::SigningKey& device, std::optional<std::string> lan_door = std::nullopt);

// The envelope way to the home's door that a pairing link on a daemon's own
// web server names ("http(s)://<host>/v/#<home link>+<code>"), when that
// host is an IP address on the local network or this machine, seen from
// `here`; none for any other link.
std::optional<std::string> lan_door_of(std::string_view link, const std::optional<std::string>& here);

// A pairing link's home link, in its plain fragment form ("#<address>:<key>",
// also when the link came as the root form "http://<host>/#..."), and its
// code.
Result<std::pair<std::string, std::string>> link_parts(std::string_view link);

// The way on the local network where a claim of this process was taken
// for the home of that address, if one was.
std::optional<std::string> lan_door_claimed(std::string_view home_address);

// The claim of a pairing link ("<home link>+<code>") at its home: at the
// way on the local network it names (`lan_door_of`), else through its
// record on the relays. A home found nowhere, or a way on the local
// network that did not answer, fails with the transport's sentence and
// what the person can do.
Result<Accepted> claim_at(std::string_view link, const std::vector<std::string>& relays,
                          const hail::SigningKey& device, const keeper::About& about,
                          const std::optional<std::string>& here);

// Where a fresh computer keeps its device key while it pairs: beside the
// profile folder, its name followed by ".device.key".
std::filesystem::path fresh_key_path(const std::filesystem::path& profile_folder);

// The short mark of the fresh device key, making the key (mode 0600, by
// rename) when there is none of 32 bytes.
Result<std::string> mark_of_fresh_device(const std::filesystem::path& profile_folder);

// What pairing a fresh folder made of it.
struct Mine {
    std::string home;
    std::string home_link;
    SecretArray<32> seed;
    SecretArray<32> device;
};
struct Device {
    Boot boot;  // already saved beside the folder
    SecretArray<32> key;
};
using Paired = std::variant<Mine, Device>;

// Pairs a fresh folder (no boot file, no vault) with `link` over `claim`,
// which is `claim_at` outside tests. The fresh device key file is removed
// whatever the outcome; the boot file is written only for a shared device.
using ClaimFn = std::function<Result<Accepted>(std::string_view link, const hail::SigningKey& device,
                                               const keeper::About& about)>;
Result<Paired> pair_with(const std::filesystem::path& profile_folder, std::string_view link, const ClaimFn& claim);
Result<Paired> pair(const std::filesystem::path& profile_folder, std::string_view link,
                    const std::vector<std::string>& relays);

}  // namespace tarnwick::boot
