#pragma once
// The certificate in force in a running door: its hash, a copy for keeping,
// its age, turning it over on the running endpoint without rebinding, and
// back proofs made with its key. A cheap handle: copies share everything.
// Any thread. `hash` takes a read lock, `kept`, `minted_ago` and
// `prove_back` a mutex, each only for a copy; `rotate` takes the write lock
// and then the mutex, never both at once. `rotate` must not run twice at the
// same time (its one caller is the hourly check); it mints a key, which
// takes about a millisecond.

#include <memory>
#include <string>
#include <vector>

#include "door/cert.hpp"
#include "net/transport.hpp"

namespace tarnwick::door {

class DoorCert {
public:
    // `socket` is a second descriptor on the endpoint's UDP socket, taken
    // over and closed with the last copy of the handle.
    DoorCert(int socket, net::Server endpoint, net::CertHash digest, std::vector<std::string> names, KeptCert in_force);

    int socket() const;
    net::Server endpoint() const;
    net::CertHash hash() const;
    KeptCert kept() const;
    std::uint64_t minted_ago() const;
    // A new certificate for new handshakes; connections already made go on.
    // On failure nothing changes.
    Result<net::CertHash> rotate();
    Result<std::string> prove_back(std::string_view text) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::door
