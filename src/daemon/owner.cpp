#include "daemon/owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tarnwick::daemon {
namespace {

std::string random_hex(std::size_t bytes) {
    std::array<std::uint8_t, 32> buffer{};
    random_fill(std::span(buffer.data(), bytes));
    return hex_encode(ByteView(buffer.data(), bytes));
}

}  // namespace

std::string_view sentence(Refusal refusal) {
    switch (refusal) {
        case Refusal::not_found: return "bootstrap code invalid or already used";
        case Refusal::expired: return "bootstrap code expired";
        case Refusal::too_many: return "too many failed attempts — wait a minute";
    }
    return "bootstrap code invalid or already used";
}

int status_of(Refusal refusal) {
    switch (refusal) {
        case Refusal::not_found: return 401;
        case Refusal::expired: return 410;
        case Refusal::too_many: return 429;
    }
    return 401;
}

Peer Peer::of(std::string_view ip) {
    const std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return {text, (ntohl(v4.s_addr) >> 24) == 127};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
            char out[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &v4, out, sizeof out);
            return {out, (ntohl(v4.s_addr) >> 24) == 127};
        }
        char out[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, out, sizeof out);
        return {out, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
    }
    return {text, false};
}

std::string mint_bootstrap_for(Daemon& d, Principal principal) {
    if (d.is_device()) return {};
    std::string code = random_hex(16);
    d.owner().bootstrap.put(code, std::move(principal));
    return code;
}

std::expected<Principal, Refusal> consume_bootstrap(Daemon& d, std::string_view code, const Peer& from) {
    OwnerCodes& owner = d.owner();
    if (owner.recent_failures.count(from.address) >= k_failures_refused) return std::unexpected(Refusal::too_many);
    auto taken = owner.bootstrap.take(std::string(code));
    if (!taken) {
        owner.recent_failures.note(from.address);
        return std::unexpected(Refusal::not_found);
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(taken->second) < k_code_lasts)
        return std::move(taken->first);
    owner.recent_failures.note(from.address);
    return std::unexpected(Refusal::expired);
}

std::expected<std::string, Refusal> redeem_bootstrap_from(Daemon& d, std::string_view code, const Peer& from) {
    auto principal = consume_bootstrap(d, code, from);
    if (!principal) return std::unexpected(principal.error());
    if (!from.loopback && principal->grant == Grant::local) principal->grant = Grant::manage;
    // A sign-in from the network is not one at this computer.
    const std::string_view how = from.loopback ? k_signin_owner_session : "an owner session over the network";
    note_signin(d, d.user_did(), how);
    std::string token = random_hex(32);
    d.owner().sessions.put(token, OwnerSession{std::move(*principal), d.env().steady_now()});
    return token;
}

std::optional<OwnerSession> session_principal(Daemon& d, std::string_view token) {
    return d.owner().sessions.touch(std::string(token));
}

}  // namespace tarnwick::daemon
