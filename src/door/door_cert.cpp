/*
 * Keeps a running door's certificate in one block that all copies of the handle share. Readers
 * copy out the hash or the kept certificate, each under its own lock, while `rotate` mints a new
 * one, hands it to the endpoint and then stores both. The socket, endpoint and names are not
 * reassigned after construction, so they are read without a lock.
 */
#include "door/door_cert.hpp"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

namespace tarnwick::door {

struct DoorCert::Shared {
    int socket = -1;
    net::Server endpoint;
    mutable std::shared_mutex digest_lock;
    net::CertHash digest{};
    std::vector<std::string> names;
    mutable std::mutex in_force_lock;
    KeptCert in_force;

    ~Shared() {
        if (socket >= 0) ::close(socket);
    }
};

DoorCert::DoorCert(int socket, net::Server endpoint, net::CertHash digest, std::vector<std::string> names,
                   KeptCert in_force)
    : shared_(std::make_shared<Shared>()) {
    shared_->socket = socket;
    shared_->endpoint = std::move(endpoint);
    shared_->digest = digest;
    shared_->names = std::move(names);
    shared_->in_force = std::move(in_force);
}

int DoorCert::socket() const { return shared_->socket; }
net::Server DoorCert::endpoint() const { return shared_->endpoint; }

net::CertHash DoorCert::hash() const {
    std::shared_lock lock(shared_->digest_lock);
    return shared_->digest;
}

KeptCert DoorCert::kept() const {
    std::lock_guard lock(shared_->in_force_lock);
    return shared_->in_force;
}

std::uint64_t DoorCert::minted_ago() const { return kept().minted_ago(now_secs()); }

// Each step that can fail comes before the first store. Between the two locks a reader may see the
// new hash beside the old kept certificate.
Result<net::CertHash> DoorCert::rotate() {
    KeptCert fresh = TRY(KeptCert::mint(shared_->names));
    auto [identity, hash] = TRY(fresh.identity());
    TRY(shared_->endpoint.replace_identity(identity));
    {
        std::unique_lock lock(shared_->digest_lock);
        shared_->digest = hash;
    }
    {
        std::lock_guard lock(shared_->in_force_lock);
        shared_->in_force = std::move(fresh);
    }
    return hash;
}

Result<std::string> DoorCert::prove_back(std::string_view text) const { return door::prove_back(kept(), text, now_secs()); }

}  // namespace tarnwick::door
