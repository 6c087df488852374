#pragma once
// The ways of a space: its door rows turned into ways (every device that
// serves a space announces its door as a row "door/<person>#<device>"),
// and the full list of ways to a space's doors for an exchange or one
// request, from the person's own devices, the space's published record,
// the door it was joined through and its door rows, best first, without
// this device's own ways and without repeats.
//
// A door row leads somewhere only when its person is this person or on the
// space's roster, so that a removed member's row leads nowhere; and a door
// row of another person never leads to a loopback or link-local address,
// which would name a machine of this device's own choosing.
//
// Blocking (the rows are read from the live store under its lock or from
// disk; the record is asked of the relays): callers run these on the
// blocking pool. None of them fails: a source that cannot be read gives no
// ways, and the caller says so in its own words.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "store/op.hpp"

namespace tarnwick::daemon {

class Daemon;

// One way read from a door row, with the row's full device id
// ("<person>#<device>").
struct DoorWay {
    std::string device_id;
    std::string way;
    bool operator==(const DoorWay&) const = default;
};
inline const std::string& way_text(const DoorWay& entry) { return entry.way; }

// One way as an exchange or a request takes it: whether the space's owner
// stands behind it, and the door's device key when known.
struct ExchangeWay {
    std::string way;
    bool owner_door = false;
    std::optional<std::string> device;
    bool operator==(const ExchangeWay&) const = default;
};
inline const std::string& way_text(const ExchangeWay& entry) { return entry.way; }
// The key an exchange keeps its marks under for the way's door: the door's
// device key when known, else the way's door key, so that the pushes and
// the exchanges of one door share one pushed mark whichever way reached it.
std::string mark_key(const ExchangeWay& entry);

// What reading door rows needs beside the rows.
struct RowsSeen {
    std::string own_device_id;  // this device's, whose row is skipped
    std::string person;         // this person's identity
    roles::MemberList roster;   // the space's
    std::optional<std::string> here;  // this device's LAN address
    // Whether another person's door may lead to this machine: only for two
    // profiles on one machine under TARNWICK1_TEST_MODE=1, so that tests
    // can run two persons' daemons side by side over loopback.
    bool others_may_be_here = false;
};
// The ways of the door rows among `rows` (key order kept), naming
// `address`: an executor's locators, else the url (its "/t/<space>" end
// rewritten for the address). Rows that do not read are passed over.
std::vector<DoorWay> ways_from_rows(const std::vector<store::Op>& rows, std::string_view space,
                                    std::string_view address, const RowsSeen& seen);

// The door rows of `space` as ways naming `address`.
std::vector<DoorWay> ways_in(Daemon& d, std::string_view space, std::string_view address);
// The ways of one device (its full device id), in order.
std::vector<std::string> ways_to(Daemon& d, std::string_view space, std::string_view address,
                                 std::string_view device_id);
// The person's devices that announce a door in the home: device key ->
// (the base of its door url, when it last announced it). This device's
// own included; empty without a home.
std::map<std::string, std::pair<std::string, std::uint64_t>> device_doors(Daemon& d);
// Device id -> that device's ways, device ids in key order.
std::map<std::string, std::vector<std::string>> doors_by_device(std::vector<DoorWay> ways);
// The entries whose device id is "<this person>#...".
std::vector<DoorWay> mine(Daemon& d, std::vector<DoorWay> ways);

// The ways of a space, best first: the person's own devices through the
// home (a copy never synced), the published record's ways, the door it was
// joined through, then its door rows.
std::vector<ExchangeWay> ways_of(Daemon& d, std::string_view space);
// Their way texts.
std::vector<std::string> doors_of(Daemon& d, std::string_view space);

}  // namespace tarnwick::daemon
