// The pure half of the published targets: what the door serves at each
// published address and the link of each published thing, from the rows
// and the space record alone (no daemon), so that the fuzzer reaches it.

#include <algorithm>

#include "daemon/published/targets.hpp"

namespace tarnwick::daemon {

namespace {

std::array<std::uint8_t, 32> bytes_of(const hail::CapabilityKey& key) {
    std::array<std::uint8_t, 32> out{};
    std::copy_n(key.bytes().data(), 32, out.begin());
    return out;
}

// A missing secret and one that does not parse as a fragment both give none, so callers treat an
// unreadable key like an absent one.
std::optional<hail::CapabilityKey> decoded(const space::Published& published, const std::string& thing) {
    auto found = published.secrets.find(thing);
    if (found == published.secrets.end()) return std::nullopt;
    auto key = hail::CapabilityKey::from_fragment(found->second);
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

// An open frame's key comes from its seat alone, so no secret is looked up. Otherwise the frame's
// own secret wins, and one that is missing or unreadable falls back to the file row over the
// session's site. An id the record does not hold has no site to look up, so only its own secret
// can give a key.
std::optional<hail::CapabilityKey> frame_key(const space::Space& record, const space::Published& published,
                                             std::string_view id, space::Reach::Kind kind, std::string_view seat) {
    if (kind == space::Reach::Kind::open) return hail::CapabilityKey::published(seat);
    if (auto key = decoded(published, "frames/" + std::string(id))) return key;
    for (const auto& session : record.sessions) {
        if (session.id != id) continue;
        auto site = session.site();
        if (!site) continue;
        // The first site with a row over it settles the answer, even when that row's secret gives
        // no key.
        if (auto row = published.row_over(*site)) return decoded(published, "files/" + row->first);
    }
    return std::nullopt;
}

PublishedMap published_ways(std::string_view address, const space::Space& record, const space::Published& published) {
    PublishedMap out;
    std::vector<door::PublishedTarget> files;
    const std::string here(address);
    const bool any_open = std::ranges::any_of(
        published.files, [](const auto& row) { return row.second.kind() == space::Reach::Kind::open; });
    // All open files share one target, whose key comes from the address: two open files and one
    // link file with a readable key make two targets.
    if (any_open)
        files.push_back({here, "files", space::Reach::open(), bytes_of(hail::CapabilityKey::published(address))});
    for (const auto& [path, reach] : published.files) {
        if (reach.kind() == space::Reach::Kind::open) continue;
        const std::string thing = "files/" + path;
        if (auto key = decoded(published, thing)) files.push_back({here, thing, reach, bytes_of(*key)});
    }
    // An address with nothing to serve gets no entry, since `install_published` takes a missing
    // key as the sign that an address went.
    if (!files.empty()) out[here] = std::move(files);
    for (const auto& session : record.sessions) {
        auto seat = record.seats.find(session.id);
        if (seat == record.seats.end() || seat->second.empty()) continue;
        auto reach = published.reach_of_session(record, session.id);
        if (!reach) continue;
        auto key = frame_key(record, published, session.id, reach->kind(), seat->second);
        if (!key) continue;
        // A seat has a single target: the assignment replaces whatever the map held under that
        // address.
        out[seat->second] = {door::PublishedTarget{seat->second, "frames/" + session.id, *reach, bytes_of(*key)}};
    }
    return out;
}

json published_links_of(std::string_view address, const space::Space& record, const space::Published& published,
                        const std::optional<space::RecordKey>& record_key,
                        const std::vector<space::SessionRow>& sessions, std::string_view me) {
    json out = json::object();
    const auto link = [](std::string_view at, const space::Reach& reach) {
        json one = json::object();
        one["address"] = at;
        one["reach"] = reach.word();
        one["generation"] = reach.generation();
        return one;
    };
    // A file's link opens the record first, so without its key there is none.
    if (record_key) {
        for (const auto& [path, reach] : published.files) {
            const std::string thing = "files/" + path;
            json one = link(address, reach);
            // Tested before `at`, which throws on a missing secret. Record key "R" and secret "S"
            // give "R.S"; without a usable secret the link still goes out, with no `key`.
            if (reach.kind() != space::Reach::Kind::open && published.secret_of(thing))
                one["key"] = record_key->key + "." + published.secrets.at(thing);
            out[thing] = std::move(one);
        }
    }
    // Unlike in `published_ways`, a frame whose key cannot be found is still listed here, only
    // without `key`.
    const auto frame = [&](const std::string& id, const std::string& seat, std::optional<space::Reach> reach) {
        if (seat.empty() || !reach) return;
        json one = link(seat, *reach);
        if (reach->kind() != space::Reach::Kind::open)
            if (auto key = frame_key(record, published, id, reach->kind(), seat)) one["key"] = key->to_fragment();
        out["frames/" + id] = std::move(one);
    };
    for (const auto& session : record.sessions) {
        const auto seat = record.seats.find(session.id);
        frame(session.id, seat == record.seats.end() ? std::string() : seat->second,
              published.reach_of_session(record, session.id));
    }
    // Runs after the record's sessions, so a row for the same id overwrites the link made from the
    // record. Rows by `me` are skipped, which leaves the record's link standing.
    for (const auto& row : sessions)
        if (row.by != me) frame(row.id, row.seat, published.reach_of_row(row));
    return out;
}

}  // namespace tarnwick::daemon
