#pragma once
// The agents the person has let in, as the vault keeps them (row "agents":
// an object from name to {created, last_used, shares}), and the acts an
// agent's owner-API requests leave in the daemon's short memory of them.
//
// Plain values and pure conversions; any thread.

#include <cstdint>
#include <map>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::agents {

struct Agent {
    std::uint64_t created = 0;    // Unix seconds of the person's yes
    std::uint64_t last_used = 0;  // Unix seconds of its last knock
    bool shares = false;          // may set a space's tier without asking
};

// By name, in byte order.
using Admitted = std::map<std::string, Agent>;

// The vault row's value; null (no row) is none admitted. Anything but an
// object of objects is refused as corrupt.
Result<Admitted> admitted_from(const json& row);
json to_json(const Admitted& admitted);

// One owner-API request made by an agent.
struct Act {
    std::uint64_t at = 0;  // Unix seconds
    std::string agent;     // empty when the principal names none
    std::string method;
    std::string path;
    bool allowed = false;
};
inline constexpr std::size_t k_acts_kept = 50;

json to_json(const Act& act);

}  // namespace tarnwick::agents
