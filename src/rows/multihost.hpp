#pragma once
// Which frame sessions of a space several devices host, from its seat rows.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

#include "model/row_values.hpp"
#include "store/store.hpp"

namespace tarnwick::multihost {

// The ids of the "seat/<id>" rows (no further "/") whose seat has an
// address and is marked multi-host.
std::set<std::string, std::less<>> multi_in(const store::Store& store);
// The same from seat rows already read (`space::seats_in`).
std::set<std::string, std::less<>> multi_of(const std::map<std::string, space::SeatRow>& seats);

// The value of an "offer/<session id>/<device id>" row: the folder of the
// space that holds the session's code and its fingerprint when offered.
struct OfferRow {
    std::string path;
    std::string fp;

    // {"path":..,"fp":..}, compact. Read back from an object with both
    // keys in either order (others skipped) or from the array [path, fp].
    std::string to_text() const;
    static Result<OfferRow> parse(std::string_view text);
    bool operator==(const OfferRow&) const = default;
};

// One offer, and whether its host row stands beside it (the device is
// listed as a host).
struct Host {
    std::string session;
    std::string device;
    OfferRow offer;
    bool listed = false;
};

std::string offer_key(std::string_view session, std::string_view device);
std::string host_key(std::string_view session, std::string_view device);
// Every standing offer row that reads, in listing order; the key splits
// at its first "/" after "offer/" into a non-empty session id and device.
std::vector<Host> hosts_in(const store::Store& store);

// Whether `device` does a multi-host session's run-once work at `now_s`:
// the lowest listed host whose door row is under 4,200 s old leads, the
// asking device counting as on; a session one device serves is led by
// whoever asks, and so is one with no listed host on.
bool leads(const store::Store& store, std::string_view session, std::string_view device, std::uint64_t now_s);

// Which devices host each multi-host session, for the door's space view:
// {session id: [{device, listed, on}]}, every multi-host session present,
// hosts in `hosts_in` order; `on` is null for a device without a door row.
json hosting_view(const store::Store& store, std::uint64_t now_s);

}  // namespace tarnwick::multihost
