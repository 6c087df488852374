// The door certificate kept in the vault and turned over once a week.

#include <atomic>

#include "daemon/door_here.hpp"
#include "daemon/daemon.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "door/door_cert.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_cert_slot = "door_cert";

// One turnover check: it ends when stopped or when the daemon is gone.
struct Turning {
    Turning(std::weak_ptr<Daemon> of, Runtime* on, door::DoorCert held)
        : daemon(std::move(of)), runtime(on), cert(std::move(held)) {}
    std::weak_ptr<Daemon> daemon;
    Runtime* runtime = nullptr;
    door::DoorCert cert;
    std::atomic<bool> stopped{false};
};

void turn_round(const std::shared_ptr<Turning>& turning) {
    if (turning->stopped.load()) return;
    {
        const auto d = turning->daemon.lock();
        if (!d) return;
        check_certificate(*d, turning->cert);
    }  // no strong handle between checks
    if (turning->stopped.load()) return;
    turning->runtime->after(k_turnover_check,
                            [turning] { turning->runtime->blocking([turning] { turn_round(turning); }); });
}

}  // namespace

void keep_certificate(Daemon& d, const door::DoorCert& cert) {
    const std::string text = cert.kept().to_json();
    std::lock_guard lock(d.vault_lock());
    if (d.vault().get_str(k_cert_slot) == text) return;
    if (auto kept = d.vault().put(k_cert_slot, as_bytes(text)); !kept)
        diag("could not keep the door's certificate", kept.error().message);
}

bool turnover_due(std::uint64_t minted, std::uint64_t now) {
    const std::uint64_t age = now > minted ? now - minted : 0;
    return age >= k_turnover_age_secs;
}

void rotate_certificate(Daemon& d) {
    const auto instance = endpoint(d);
    if (!instance) {
        diag("could not mint the next certificate", instance.error().message);
        return;
    }
    door::DoorCert cert = (*instance)->cert();
    const auto hash = cert.rotate();
    if (!hash) {
        diag("could not mint the next certificate", hash.error().message);
        return;
    }
    // Every DoorSpec shares this cell: what is signed from here on pins the new
    // certificate.
    (*instance)->cert_hash->write(*hash);
    keep_certificate(d, cert);
    for (const auto& address : republish_all(d, every_spec)) {
        if (!has_door_row(d, address)) continue;
        if (auto written = announce_door(d, address); !written)
            diag(address, "door row after the certificate turned over: " + written.error().message);
    }
}

void check_certificate(Daemon& d, const door::DoorCert& cert) {
    if (turnover_due(cert.kept().minted, d.env().now_ms() / 1000)) rotate_certificate(d);
}

void turn_certificate_over(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance) {
    auto turning = std::make_shared<Turning>(d.me(), &runtime, instance->cert());
    instance->add_task([turning] { turning->stopped.store(true); });
    runtime.blocking([turning] { turn_round(turning); });
}

}  // namespace tarnwick::daemon
