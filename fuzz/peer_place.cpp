// Where a host lies as seen from this device, for any host text another
// device may write into a record or a door row: the host and "here" are
// the input split at its first line feed. A place of "here" needs a name
// of this machine, a loopback address or here itself; a link-local host is
// never public; and the bare host of an IP address is that address.

#include <arpa/inet.h>

#include "fuzz_util.hpp"
#include "peer/locators.hpp"

namespace tarnwick::fuzz::target_peer_place {

using namespace tarnwick;

namespace {

bool is_ip(const std::string& text) {
    unsigned char buf[16];
    std::string bare = text;
    if (const auto zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace

TARNWICK_FUZZ_TARGET(peer_place) {
    if (size > 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const std::size_t cut = text.find('\n');
    const std::string host(text.substr(0, cut));
    const std::optional<std::string> here =
        cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(text.substr(cut + 1));

    const std::string bare = peer::bare_host(host);
    if (is_ip(host)) fuzz::require(bare == host, "bare_host: an IP address changed");
    fuzz::require(peer::bare_host(bare) == bare || !is_ip(bare), "bare_host: not settled on an IP address");

    const peer::Place place = peer::place(host, here);
    fuzz::require(place == peer::place(host, here), "place: two answers");
    if (place == peer::Place::named) fuzz::require(!is_ip(bare), "place: an IP address named");
    if (peer::is_link_local(host))
        fuzz::require(place != peer::Place::public_ && place != peer::Place::named, "place: link-local out of reach");
    if (place == peer::Place::near) fuzz::require(here.has_value(), "place: near with no here");
    return 0;
}

}  // namespace tarnwick::fuzz::target_peer_place
