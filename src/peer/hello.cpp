#include "peer/hello.hpp"

namespace tarnwick::peer {

PeerResult<std::pair<Hello, std::size_t>> hello_with(const std::string&, const std::string&, const Signer&,
                                                     const std::vector<hail::CapabilityKey>&) {
    return seam("signing in over an envelope way comes with the door verb requests");
}

}  // namespace tarnwick::peer
