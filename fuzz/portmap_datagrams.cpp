// What a gateway answers on port 5351: PCP MAP answers and NAT-PMP map and
// public-address answers, judged as the client judges them.

#include <cstring>

#include "fuzz_util.hpp"
#include "net/portmap.hpp"

namespace tarnwick::fuzz::target_portmap_datagrams {

namespace {
constexpr std::size_t k_max_input = 1100;  // the receive buffer
constexpr net::portmap::Nonce k_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}  // namespace

TARNWICK_FUZZ_TARGET(portmap_datagrams) {
    using namespace tarnwick::net::portmap;
    if (size > k_max_input) return -1;
    const std::string_view answer = fuzz::text_of(data, size);
    if (auto granted = pcp_granted(answer, k_nonce, 4433)) {
        fuzz::require(size >= 60 && granted->first != 0, "pcp: a grant of a short answer or of port 0");
        fuzz::require(std::memcmp(answer.data() + 24, k_nonce.data(), k_nonce.size()) == 0,
                      "pcp: a grant for another nonce");
    }
    if (auto port = natpmp_granted(answer)) fuzz::require(size >= 16 && *port != 0, "nat-pmp: a grant of port 0");
    if (auto ip = natpmp_address(answer)) fuzz::require(size >= 12 && !ip->empty(), "nat-pmp: an address from nothing");
    (void)pcp_removed(answer);
    (void)natpmp_removed(answer);
    return 0;
}

}  // namespace tarnwick::fuzz::target_portmap_datagrams
