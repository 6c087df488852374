// Reading a link into the space's address and keys, apart from the tap's
// requests, so that the fuzz build takes it without the peer transport.

#include "daemon/tap.hpp"
#include "substrate/record_error.hpp"

namespace tarnwick::boot {

Result<HomeLink> read_home_link(std::string_view link) {
    std::string_view text = link;
    text = text.substr(0, text.find('+'));  // a pairing code goes
    text = text.substr(0, text.find('/'));  // and a path
    while (text.starts_with('#')) text.remove_prefix(1);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::invalid, "a link is <address>:<capability>");
    const std::string_view address = text.substr(0, colon);
    if (!hail::record::decode_pk(address)) return fail(ErrorKind::invalid, "that is not a space address");
    auto keys = hail::CapabilityKey::pair_from_fragment(text.substr(colon + 1));
    if (!keys) return fail(ErrorKind::invalid, "bad capability in the link: " + keys.error().message());
    return HomeLink{std::string(address), keys->second, keys->first};
}

}  // namespace tarnwick::boot
