#pragma once
// Ways to a device: what a published record says about one of its doors
// (an executor) turned into the ordered list of ways to try, nearer first;
// where a host lies as seen from this device; and a mixed list of ways
// grouped by the door they lead to. Executors come from other devices'
// records and rows: every text here is hostile.
//
// Pure but for two marks (a relay host noted, an envelope on another
// machine's loopback reported once); any thread, no locks of their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/executor.hpp"

namespace tarnwick::peer {

// Where a host lies as seen from `here`, this device's LAN address.
enum class Place {
    here,     // this machine: localhost, a loopback address, or here itself
    near,     // a private address on here's own /24 (IPv4) or /64 (IPv6)
    local,    // a private or link-local address not shown to be near
    public_,  // any other IP address
    named,    // a host name
};
Place place(std::string_view host, const std::optional<std::string>& here);

// A host text as an address: a socket address gives its IP (IPv6 without
// brackets), an IP address itself; otherwise the text up to its last ":"
// (all of it without one), surrounding "[" and "]" removed.
std::string bare_host(std::string_view text);

// A link-local address (169.254.0.0/16, fe80::/10), which names a machine
// only on one link.
bool is_link_local(std::string_view host);
// A host that a connection from here would reach on this very machine:
// localhost, a loopback address, the unspecified address (0.0.0.0/8, ::),
// or their IPv4-mapped IPv6 forms.
bool reaches_this_machine(std::string_view host);

// The door key of a way: "wt://#" and its certificate hash for a wt://
// way, the way itself otherwise.
std::string device_key(std::string_view way);

// The ways to one executor's door for `address`, in order: the envelope
// way (first when its host is near, public or named, this machine's own
// seen from here, or last), the wt:// way of each direct address (near,
// public and named ones before local ones; none to here), the way through
// its relay; each wt:// way needs a certificate hash of 32 bytes.
std::vector<std::string> locators(const hail::Executor& executor, std::string_view address,
                                  const std::optional<std::string>& here);

// The ways grouped by door key, groups in the order of their first way,
// each way once.
std::vector<std::vector<std::string>> by_device(const std::vector<std::string>& ways);
// The same over (way, companion) pairs.
template <class T>
std::vector<std::vector<std::pair<std::string, T>>> by_device(const std::vector<std::pair<std::string, T>>& ways) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, T>>>> groups;
    for (const auto& entry : ways) {
        const std::string key = device_key(entry.first);
        auto group = groups.begin();
        while (group != groups.end() && group->first != key) ++group;
        if (group == groups.end()) {
            groups.emplace_back(key, std::vector<std::pair<std::string, T>>{entry});
            continue;
        }
        bool there = false;
        for (const auto& held : group->second) there = there || held.first == entry.first;
        if (!there) group->second.push_back(entry);
    }
    std::vector<std::vector<std::pair<std::string, T>>> out;
    out.reserve(groups.size());
    for (auto& group : groups) out.push_back(std::move(group.second));
    return out;
}

}  // namespace tarnwick::peer
