// Ways as other devices write them into rows, read by the peer transport:
// the door key and the key a connection is held under, the host, the way
// read for connecting (its pinned hash), the wait for a hail, whether an
// envelope URL may be called, the short form of a failure and the escaping
// of paths.

#include "fuzz_util.hpp"
#include "peer/marks.hpp"
#include "peer/ways.hpp"

namespace tarnwick::fuzz::target_peer_ways {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(peer_ways) {
    if (size > 4096) return -1;
    const std::string_view way = fuzz::text_of(data, size);

    const std::string door = peer::wt::device_of(way);
    const std::size_t hash = way.rfind('#');
    const bool pinned = peer::wt::is_wt(way) && hash != std::string_view::npos && hash + 1 < way.size();
    fuzz::require(door == (pinned ? "wt://#" + std::string(way.substr(hash + 1)) : std::string(way)),
                  "device_of: not the text after the last #");
    fuzz::require(peer::wt::key_of(way) == door, "key_of: another key for a door not in SINGLE");

    const std::string host = peer::host_of(way);
    fuzz::require(host.find_first_of("/#") == std::string::npos, "host_of: a / or # in the host");
    fuzz::require(way.find(host) != std::string_view::npos, "host_of: a host not in the way");

    if (auto read = peer::wt::read_way(way)) {
        fuzz::require(pinned, "read_way: read a way that pins nothing");
        fuzz::require("wt://" + read->rest + "#" + std::string(way.substr(hash + 1)) == way,
                      "read_way: rest is not the text between wt:// and the last #");
    }
    const auto wait = peer::wt::wait_on(host);
    fuzz::require(wait == peer::wt::k_wait_near || wait == peer::wt::k_wait_far, "wait_on: another wait");

    if (peer::envelope_url_ok(way)) {
        // http:// only under TARNWICK1_TEST_MODE=1.
        fuzz::require(way.starts_with("https://") || way.starts_with("http://"), "envelope: another scheme allowed");
        const std::string_view rest = way.substr(way.find("://") + 3);
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        fuzz::require(authority.find('@') == std::string_view::npos, "envelope: user information allowed");
        for (const char c : way)
            fuzz::require(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, "envelope: a control character allowed");
    }

    const std::string shown = peer::way_failure(way);
    fuzz::require(shown == "no answer" || shown == way, "way_failure: another text");
    for (const char c : peer::enc(way))
        fuzz::require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          std::string_view("-._~/%").find(c) != std::string_view::npos,
                      "enc: an unescaped byte");
    return 0;
}

}  // namespace tarnwick::fuzz::target_peer_ways
