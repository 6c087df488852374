/*
 * Works out who stands behind a request or an operation, and what that lets them reach in a space.
 * Sealed requests name no session, so session_key_open tries the key that session_key derives for
 * each candidate until one opens the bytes. Questions about sessions are answered from the space's
 * record and rows, with the row guard held only while reading. The remaining helpers compare
 * addresses and take DIDs apart.
 */
#include "door/signers.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "model/row_values.hpp"
#include "rows/published.hpp"
#include "substrate/delegation.hpp"
#include "substrate/record_error.hpp"

namespace tarnwick::door {

namespace {

constexpr std::string_view k_did_prefix = "did:dht:";

// The order here is the order in which keys are tried. An id that appears twice costs a second try
// and changes nothing else.
std::vector<std::string> candidates(const LiveSpace& live) {
    return live.runs.read([&](const auto& list) {
        std::vector<std::string> out;
        for (const auto& run : list)
            if (run) out.push_back(run->id);
        if (auto run = live.drawer.get()) out.push_back(run->id);
        if (auto run = live.kept_drawer.get()) out.push_back(run->id);
        return out;
    });
}

// An address as (family, 16 bytes); IPv4-mapped IPv6 counts as IPv4.
struct Ip {
    int family = 0;
    // An IPv4 address fills the first four bytes and leaves the rest zero, so the default
    // comparison works for both families.
    std::array<unsigned char, 16> bytes{};
    bool operator==(const Ip&) const = default;
};

std::optional<Ip> signer_ip_of(std::string_view text) {
    std::string copy(text);
    // inet_pton refuses a zone suffix, so "fe80::1%eth0" is cut to "fe80::1". Two addresses that
    // differ in zone alone therefore compare equal.
    if (auto percent = copy.find('%'); percent != std::string::npos) copy.resize(percent);
    Ip ip;
    if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped.data(), mapped.size()) == 0) {
        std::array<unsigned char, 16> v4{};
        std::memcpy(v4.data(), ip.bytes.data() + 12, 4);
        return Ip{AF_INET, v4};
    }
    ip.family = AF_INET6;
    return ip;
}

}  // namespace

std::optional<hail::CapabilityKey> session_key(const LiveSpace& live, std::string_view session) {
    auto key = live.access->current_key();
    if (!key) return std::nullopt;
    return key->derived("session/" + std::string(session));
}

std::optional<std::pair<std::string, Bytes>> session_key_open(const LiveSpace& live, ByteView sealed) {
    for (auto& id : candidates(live)) {
        auto key = session_key(live, id);
        // The missing key is the space's, not the candidate's, so trying further sessions would be
        // pointless.
        if (!key) return std::nullopt;
        if (auto opened = key->open(sealed, as_bytes(live.address))) return std::pair{std::move(id), std::move(*opened)};
    }
    return std::nullopt;
}

Result<bool> session_open_to(const LiveSpace& live, std::string_view session,
                             const std::optional<std::pair<std::string, space::Reach>>& scope, bool member) {
    // `record` must outlive this function's later use of it, so it is taken once and also passed
    // to reach_of_session below.
    auto record = live.space.get();
    if (member || record.sessions.empty() || record.session(session) == nullptr) return true;
    // Without rows there is no published set to consult, so a visitor who got this far is kept
    // out.
    if (!live.rows) return false;
    space::Published published;
    {
        auto rows = live.rows->lock();
        published = space::Published::of(*rows);
    }
    // A request's own scope takes precedence. The open-tier view applies only without one, and
    // passing false treats the visitor as not signed in, since this function is told only about
    // membership.
    if (scope) {
        published = std::move(published).opened(scope->first, scope->second);
    } else if (stranger_in_open(live, false)) {
        published = std::move(published).in_open_space();
    }
    auto reach = published.reach_of_session(record, session);
    // Having some reach is not enough; its kind must be open.
    return reach && reach->kind() == space::Reach::Kind::open;
}

bool session_of(const LiveSpace& live, std::string_view session, const std::optional<std::string>& author) {
    if (!author || !live.rows) return false;
    auto rows = live.rows->lock();
    // Matches on the id and author inside the row, not on its key. Deleted and unreadable rows are
    // passed over.
    for (const auto& op : rows->list("session/")) {
        if (!op.value) continue;
        auto row = space::SessionRow::parse(*op.value);
        if (row && row->id == session && row->by == *author) return true;
    }
    return false;
}

bool stranger_in_open(const LiveSpace& live, bool signed_in) {
    return !signed_in && live.access->tier.get() == space::Tier::open;
}

bool from_this_machine(std::string_view peer, const std::vector<std::string>& own_addresses) {
    auto ip = signer_ip_of(peer);
    if (!ip) return false;
    if (ip->family == AF_INET && ip->bytes[0] == 127) return true;
    if (ip->family == AF_INET6) {
        // Builds ::1, fifteen zero bytes and a one.
        std::array<unsigned char, 16> loopback{};
        loopback[15] = 1;
        if (ip->bytes == loopback) return true;
    }
    for (const auto& own : own_addresses) {
        auto mine = signer_ip_of(own);
        // An own address that does not parse is skipped and does not end the search.
        if (mine && *mine == *ip) return true;
    }
    return false;
}

bool holds_identity(const std::optional<std::string>& person, const std::optional<std::string>& signer,
                    const std::optional<std::string>& delegation) {
    // Both must be present: two missing values do not count as a match.
    if (person && signer && *person == *signer) return true;
    if (!delegation) return false;
    auto signed_delegation = hail::SignedDelegation::from_base64url(*delegation);
    return signed_delegation && signed_delegation->delegation.scope == hail::person::k_scope_mine;
}

std::string person_of(const LiveSpace& live, const std::optional<std::string>& did) {
    // An anonymous caller stays anonymous: only an owner identity speaks as
    // the person.
    if (!did) return {};
    bool owner = live.access->owners.read([&](const auto& list) {
        for (const auto& one : list)
            if (one == *did) return true;
        return false;
    });
    // Someone who is not an owner keeps the DID they came with; from here on the answer is the
    // daemon's.
    if (!owner) return *did;
    auto link = live.daemon.lock();
    return link ? link->user_did() : std::string();
}

// Strips the role from the writer: "member:X" and "owner:X" both give "X". A writer of another
// form counts as having no author, so without a vouching device the result is empty.
std::string signer_of(const store::OpRef& op) {
    std::string_view author = op.writer;
    if (author.starts_with("member:")) {
        author.remove_prefix(7);
    } else if (author.starts_with("owner:")) {
        author.remove_prefix(6);
    } else {
        author = {};
    }
    if (auto device = op.vouched_device(author)) return std::string(k_did_prefix) + hail::record::encode_pk(*device);
    return std::string(author);
}

std::optional<hail::PublicKey> did_key(std::string_view did) {
    // The prefix must go before decoding, as the decoder is given the key's text alone.
    if (!did.starts_with(k_did_prefix)) return std::nullopt;
    auto key = hail::record::decode_pk(did.substr(k_did_prefix.size()));
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace tarnwick::door
