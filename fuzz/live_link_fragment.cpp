// The link a person asks to share live (or to point at): its fragment read
// into an address, a key and a path, and that path encoded again. What is
// read carries no '/' in the address or key part, no '+' in the key, and
// its fragment, built again, reads back the same.

#include <string>

#include "daemon/live_link_rules.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_live_link_fragment {

namespace {
constexpr std::size_t k_max_input = 16'384;
}  // namespace

TARNWICK_FUZZ_TARGET(live_link_fragment) {
    using namespace tarnwick;
    namespace ll = daemon::livelink;
    if (size > k_max_input) return -1;
    const std::string_view link = fuzz::text_of(data, size);
    // A link always arrives as a JSON string: UTF-8.
    if (!utf8_valid(link)) return -1;
    const std::string_view fragment = ll::fragment_of(link);
    fuzz::require(fragment.find('#') == std::string_view::npos, "live link: a fragment holds a '#'");
    const auto read = ll::read_fragment(fragment);
    if (!read) {
        fuzz::require(ll::status_of(read.error()) == 400, "live link: a refusal is not a 400");
        return 0;
    }
    if (read->profile) return 0;
    fuzz::require(read->address.find('/') == std::string::npos, "live link: an address holds a '/'");
    fuzz::require(read->address.find(':') == std::string::npos, "live link: an address holds a ':'");
    fuzz::require(read->key.find('/') == std::string::npos && read->key.find('+') == std::string::npos,
                  "live link: a key holds a '/' or a '+'");
    const std::string encoded = ll::encode_path(read->path);
    for (const char c : encoded) {
        const auto b = static_cast<unsigned char>(c);
        fuzz::require(b > 0x20 && b < 0x7f && c != '?' && c != '#', "live link: an encoded path holds a raw byte");
    }
    // Built again, it reads the same; a path that begins with '/' (an escaped
    // one) loses it, as leading slashes are no part of a path.
    if (read->address.starts_with("p=") || read->path.starts_with('/')) return 0;
    const std::string built = ll::fragment_for(read->address, read->key, read->path).substr(1);
    const auto again = ll::read_fragment(built);
    fuzz::require(again && *again == *read, "live link: a fragment built again reads differently");
    // A thing published at that address and key under "files/" matches it.
    const json links = {{"files/", {{"address", read->address}, {"key", read->key}, {"reach", "link"}}}};
    fuzz::require(ll::published_match(links, *read) == "#" + built, "live link: the whole tree does not match");
    return 0;
}

}  // namespace tarnwick::fuzz::target_live_link_fragment
