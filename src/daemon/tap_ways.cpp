// The tap's requests over the peer transport: the home's doors from its
// record on the relays, a sign-in at one of them, and the ask for the key.

#include "daemon/reach/reach.hpp"
#include "daemon/tap.hpp"
#include "peer/envelope.hpp"
#include "peer/hello.hpp"
#include "peer/locators.hpp"
#include "peer/reach.hpp"
#include "peer/verbs.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/record_error.hpp"
#include "substrate/relay.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::boot {
namespace {

// The door holds the ask while the person decides, for at most 25 s.
constexpr std::uint64_t k_key_data_secs = 35;

Result<peer::Signer> signer_of(const Boot& boot) {
    hail::SigningKey key = TRY(boot.signing_key());
    peer::Signer out{"did:dht:" + boot.person + "#" + key.address(),
                     boot.delegation.empty() ? std::nullopt : std::optional<std::string>(boot.delegation),
                     std::move(key)};
    return out;
}

}  // namespace

Result<std::vector<std::string>> doors_of_link(std::string_view link, const std::vector<std::string>& relays,
                                               const std::optional<std::string>& here) {
    const HomeLink home = TRY(read_home_link(link));
    std::optional<hail::FrameRecord> record;
    for (const auto& relay : relays) {
        auto packet = hail::relay::resolve(relay, home.address);
        if (!packet) continue;
        auto opened = packet->open(&home.record_key);
        if (!opened && opened.error().kind == hail::RecordError::NotSealed) opened = packet->open(nullptr);
        if (!opened) continue;
        record = std::move(*opened);
        break;
    }
    if (!record) return std::unexpected(Error(peer::PeerError::unreachable("no relay holds its record")));
    const hail::FrameRecord filled = peer::with_devices(std::move(*record), relays);
    std::vector<std::string> doors;
    for (const auto& executor : filled.executors)
        for (auto& way : peer::locators(executor, home.address, here)) doors.push_back(std::move(way));
    if (doors.empty()) return std::unexpected(Error(peer::PeerError::unreachable("its record names no door")));
    return doors;
}

TapWays peer_ways(const Boot& boot, std::function<Result<std::vector<std::string>>()> doors) {
    TapWays ways;
    ways.doors = std::move(doors);
    ways.hello = [boot](const std::string& door) -> Result<std::variant<std::string, Refused>> {
        const HomeLink home = TRY(read_home_link(boot.home_link));
        const peer::Signer signer = TRY(signer_of(boot));
        auto token = peer::sign_in(door, home.address, home.door_key, signer);
        if (token) return std::move(*token);
        if (token.error().is(peer::PeerError::Kind::refused)) return Refused{token.error().text};
        return std::unexpected(Error(token.error()));
    };
    ways.key_data = [boot](const std::string& door,
                           const std::string& token) -> Result<std::pair<int, std::string>> {
        const HomeLink home = TRY(read_home_link(boot.home_link));
        TRY(peer::line_word(token, "a session token"));
        auto reply = peer::envelope_within(door, home.address, home.door_key, "KEY.DATA s:" + token, "",
                                           k_key_data_secs);
        if (!reply) return std::unexpected(Error(reply.error()));
        return std::pair<int, std::string>{reply->status, std::move(reply->body)};
    };
    return ways;
}

Result<SecretArray<32>> fetch_key_with(const std::filesystem::path& profile_folder,
                                       const std::vector<std::string>& relays, const Wait& wait) {
    // A home link that does not read never will: no pass could find a door.
    if (auto boot = Boot::load(profile_folder))
        if (auto link = read_home_link(boot->home_link); !link)
            return fail(ErrorKind::corrupt, "the home link in the boot file does not read: " + link.error().message);
    return fetch_key_over(
        profile_folder,
        [&relays](const Boot& boot) {
            return peer_ways(boot, [link = boot.home_link, relays] { return doors_of_link(link, relays, daemon::lan_ip()); });
        },
        wait);
}

}  // namespace tarnwick::boot
