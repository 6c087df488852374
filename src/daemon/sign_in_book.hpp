#pragma once
// The sign-ins this daemon keeps between exchanges: the door's answer to a
// HELLO, per space, way and signer, for ten minutes from the sign-in and
// only while the key it was made with is the space's current one. What
// uses them is in kept_sign_ins.hpp.
//
// Any thread; the book's lock is held for one lookup or one insertion.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/hello.hpp"
#include "peer/race.hpp"
#include "substrate/capability.hpp"
#include "util/expiring.hpp"

namespace tarnwick::daemon {

inline constexpr std::chrono::seconds k_kept_sign_in_life{600};

class SignIns {
public:
    explicit SignIns(Env& env = Env::system(), std::chrono::seconds life = k_kept_sign_in_life);

    // The door's answer to a sign-in at `way` for the space, by the signer,
    // when it is younger than the book's life and was made with `current`.
    std::optional<peer::Hello> find(std::string_view address, std::string_view way, std::string_view signer,
                                    const hail::CapabilityKey& current);
    // Keeps a sign-in made with `key`; its age starts now.
    void keep(std::string_view address, std::string_view way, std::string_view signer, peer::Hello hello,
              const hail::CapabilityKey& key);
    // The door now holds the person's card made at `at`, so the next
    // opening does not send it again. Nothing when no sign-in is kept.
    void card_held(std::string_view address, std::string_view way, std::string_view signer, std::uint64_t at);
    void forget(std::string_view address, std::string_view way, std::string_view signer);
    // The sign-ins kept for the envelope ways among `ways`, made with the
    // first of `keys`, for a race to take before it signs in afresh.
    peer::wt::KeptSignIns for_envelopes(std::string_view address, const std::vector<std::string>& ways,
                                        std::string_view signer, const std::vector<hail::CapabilityKey>& keys);

private:
    struct Kept {
        peer::Hello hello;
        hail::CapabilityKey key;
        // Moved by later openings without renewing the entry's age.
        std::shared_ptr<std::atomic<std::uint64_t>> card_at;  // 0: the door holds none
    };
    static std::string key_of(std::string_view address, std::string_view way, std::string_view signer);
    Expiring<std::string, Kept> kept_;
};

}  // namespace tarnwick::daemon
