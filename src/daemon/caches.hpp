#pragma once
// What the daemon remembers for a while or until it stops: the expiring
// maps of doors and pairing codes, freshness marks, the doors found in
// other devices' records, the ports that answered, and the short lists the
// owner's views read. The subsystems that fill each one own its use.
//
// Any thread; each member has its own lock, held only inside one call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/admitted.hpp"
#include "daemon/claim_slot.hpp"
#include "daemon/kept_answers.hpp"
#include "daemon/sign_in_book.hpp"
#include "daemon/status_askings.hpp"
#include "daemon/storage.hpp"
#include "substrate/capability.hpp"
#include "substrate/executor.hpp"
#include "util/expiring.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace tarnwick::daemon {

// The sign-ins this device saw since it started, oldest first, and the
// state of the one task that writes them out: a sign-in noted while it
// writes asks for one more round, so the row always ends with the newest
// list, never an older copy written last.
struct RecentSignins {
    std::mutex mutex;
    std::vector<ordered_json> list;  // {at, how, who}
    bool writing = false;
    bool again = false;
};

// The doors of a home (or of the space a link names): the ways to them in
// order, the space's address and the key its doors take.
struct HomeDoors {
    std::vector<std::string> ways;
    std::string address;
    hail::CapabilityKey key;
};

struct Caches {
    Caches(Env& env, std::chrono::seconds fresh_for, std::chrono::seconds code_life = std::chrono::seconds(120))
        : claim_codes(code_life, env),
          door_sessions(std::chrono::seconds(600), env),
          door_watches(std::chrono::seconds(15), env),
          called_back(std::chrono::seconds(60), env),
          fresh(fresh_for, env),
          record_doors(std::make_shared<Expiring<std::string, std::optional<hail::Executor>>>(
              std::chrono::seconds(300), env)),
          answering(std::make_shared<Expiring<std::uint16_t, bool>>(std::chrono::seconds(30), env)),
          // Homes and forwarded pushes (ways/homes.hpp, ways/forward_push.hpp).
          home_doors(std::chrono::seconds(300), env),
          forwarded_pushes(std::chrono::seconds(15), env),
          // Sign-ins kept between exchanges (sign_in_book.hpp).
          sign_ins(env) {}

    Expiring<std::string, bool> claim_codes;            // pairing code -> accepted
    Expiring<std::string, std::string> door_sessions;   // "<address> <way>" -> session token
    ExpiringSet<std::string> door_watches;              // space-and-door keys that watch live
    ExpiringSet<std::string> called_back;               // call-back targets of the last minute
    ExpiringSet<std::string> fresh;                     // "record:<space>", "findable:<space>"
    std::shared_ptr<Expiring<std::string, std::optional<hail::Executor>>> record_doors;  // address -> way
    std::shared_ptr<Expiring<std::uint16_t, bool>> answering;  // local port -> answered

    Locked<std::map<std::string, bool>> answered;                       // door -> answered last time
    Locked<std::vector<json>> pending_values;
    Locked<std::map<std::string, std::optional<std::string>>> restore_names;
    Locked<std::map<std::string, std::string>> restore_labels;
    // What the owner's waiting view lists about keys: a space that had to
    // get a new key and with it a new address ({"kind": "readdressed", ...}).
    Locked<std::vector<json>> key_notices;
    // The one device claim waiting for the person's answer.
    ClaimSlot pending_claim;
    // The last owner-API requests of agents, oldest first (daemon/agents.hpp).
    Locked<std::deque<agents::Act>> acts;

    // Homes and forwarded pushes (ways/homes.hpp, ways/forward_push.hpp).
    Expiring<std::string, HomeDoors> home_doors;   // a person's DID as given -> their home's doors
    ExpiringSet<std::string> forwarded_pushes;     // "<space> <device id> <op key>" answered 204

    // Sign-ins kept between exchanges (sign_in_book.hpp).
    SignIns sign_ins;

    // The sign-ins seen since this start (devices/signins.hpp).
    RecentSignins recent_signins;

    // Answers kept between the owner's requests (kept_answers.hpp).
    KeptAnswers answers;

    // The status askings of other devices in flight (devices/status.hpp).
    std::shared_ptr<StatusAskings> status_askings = StatusAskings::on_peer_threads();

    // The profile's last storage measurement (storage.hpp).
    StorageCache storage;
};

}  // namespace tarnwick::daemon
