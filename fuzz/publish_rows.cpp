// Publish rows as another device writes them, one "key=value" a line: the
// view read from them, the targets the door would serve and the links the
// owner would be shown. Every target carries the key its row names (or the
// published key of an open address), and no link names a key that does
// not decode.

#include <string>

#include "daemon/published/targets.hpp"
#include "fuzz_util.hpp"
#include "rows/published.hpp"

namespace tarnwick::fuzz::target_publish_rows {

namespace {

constexpr std::size_t k_max_input = 65'536;
constexpr std::string_view k_space = "spaceaddress";

// Sessions "s0" to "s3" seated at "seat-<n>"; "s2" a static site under
// "docs", "s3" without a seat.
space::Space record_of() {
    space::Space record;
    for (int i = 0; i < 4; ++i) {
        space::Session session;
        session.id = "s" + std::to_string(i);
        if (i == 2) session.path = "docs/site";
        record.sessions.push_back(session);
        if (i != 3) record.seats[session.id] = "seat-" + std::to_string(i);
    }
    return record;
}

}  // namespace

TARNWICK_FUZZ_TARGET(publish_rows) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    space::Published published;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string_view::npos)
            published.take_row(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    const space::Space record = record_of();
    const auto ways = daemon::published_ways(k_space, record, published);
    for (const auto& [address, targets] : ways) {
        fuzz::require(!targets.empty(), "publish rows: an address with nothing to serve");
        for (const auto& target : targets) {
            fuzz::require(target.space == address, "publish rows: a target listed under another address");
            if (target.reach.kind() == space::Reach::Kind::open) continue;
            const auto key = published.secret_of(target.target);
            const bool frame_over_folder = target.target.starts_with("frames/");
            fuzz::require(key || frame_over_folder, "publish rows: a target without its row's key");
        }
    }
    const space::RecordKey record_key{std::string(43, 'A'), 1};
    const json links = daemon::published_links_of(k_space, record, published, record_key, {}, "did:dht:me");
    for (const auto& [thing, link] : links.items()) {
        if (!link.contains("key")) continue;
        const std::string shown = link["key"].get<std::string>();
        const std::string own = thing.starts_with("files/") ? shown.substr(shown.find('.') + 1) : shown;
        fuzz::require(hail::CapabilityKey::from_fragment(own).has_value(), "publish rows: a link key that does not decode");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_publish_rows
