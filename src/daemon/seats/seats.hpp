#pragma once
// Seat keys: the signing keys of the seats frame sessions sit on, kept in
// the vault as "seat_key/<space address>/<seat id>" (exactly the 32 secret
// bytes). A key is read back only when the space record does not name
// another address for the seat; on an own space whose record names the
// seat's address, a key missing from the vault is derived from the seed and
// written down when the derived address matches.
//
// Any thread; blocking (the vault). `seat_key` holds the vault lock across
// its read, derivation and write, so two callers never derive one seat at
// once; `mint_seat` holds it around the write only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
struct SeatsAndSessions;

// "seat_key/<space address>/<seat id>".
std::string seat_key_slot(std::string_view space, std::string_view seat);
// The key this device holds for the seat, as described above, or none.
std::optional<hail::SigningKey> seat_key(Daemon& d, const space::Space& record, std::string_view seat);
// A fresh key for the seat, stored in place of any earlier one; its
// address, or none when the vault fails.
std::optional<std::string> mint_seat(Daemon& d, const space::Space& record, std::string_view seat);
// The address of the key `seat_key` gives.
std::optional<std::string> session_address_of(Daemon& d, const space::Space& record, std::string_view seat);
// (seat id, 32 secret bytes) for each seat of the record's `seats` with a
// usable key, in seat id order.
std::vector<std::pair<std::string, Bytes>> seat_keys_of(Daemon& d, const space::Space& record);

// ---- the seats of a space's sessions, as the row watcher applies them ----
// Seat id -> seat address.
using SeatMap = std::map<std::string, std::string>;
// What a space's rows say of its seats: every seat they name
// (`space::known_seats`) and this person's own (`space::my_seats`).
struct KnownSeats {
    SeatMap all;
    SeatMap mine;
};
// One seat id to give a seat to; `mint` allows a fresh key for it.
struct WantedSeat {
    std::string id;
    bool mint = false;
};

// The frame that draws the space's page (its kept layout, else its
// renderer, else the built-in view) and the built-in view itself; the two
// may be one id.
std::string page_frame(const space::Space& record);
std::string default_view(const space::Space& record);
bool is_page_seat(const space::Space& record, std::string_view seat);

// Gives each wanted id without a seat one: from `known`, else the key held
// here, else a fresh key where allowed. Whether `seats` changed. Blocking
// (the vault).
bool seat_ids(Daemon& d, space::Space& record, const std::vector<WantedSeat>& wanted, const SeatMap& known);
// Seats the record's sessions (this person's seats first, then a key held
// here, else a fresh key) and its page frame and default view (the rows'
// seats, a key held here, a fresh key only in an own space). Whether
// `seats` changed; never fails. Blocking (the vault).
Result<bool> seat_known(Daemon& d, space::Space& record, const KnownSeats& seats);
// The seats the space's rows name, for this person; both maps empty when
// the rows cannot be read. Never fails. Blocking: holds the live store's
// lock while it lists.
Result<KnownSeats> known_seats(Daemon& d, std::string_view address);
// Of the seats `rows` name for the person `me`, those `seat_known` asks
// for this record (its sessions' and its page's), each looked up rather
// than every seat of the rows made into maps.
KnownSeats known_seats_for(const space::Space& record, const SeatsAndSessions& rows, std::string_view me);
// `seat_known` with the space's `known_seats`: what raising a space runs.
Result<bool> seat_all(Daemon& d, std::string_view address, space::Space& record);
// The entries of `after.seats` that `before` lacks or maps elsewhere, in
// seat id order.
std::vector<std::pair<std::string, std::string>> seats_moved(const space::Space& before, const space::Space& after);
// Puts the moved seats into the record as saved now, under the edit lock
// of space records; the record as saved, and in `written` the info of the
// file saved (when one was).
Result<space::Space> save_seats_moved(Daemon& d, std::string_view address,
                                      const std::vector<std::pair<std::string, std::string>>& moved,
                                      FileInfo* written = nullptr);

// Brings the record's seats and this person's seat rows in line with the
// space's rows, then shares the seat keys with the person's shared devices
// that host their sessions. Failures are said on standard error; the
// result is an error only for a failure nobody said. Blocking.
Result<void> settle_seats(Daemon& d, std::string_view address);
// Writes the "me/seatkey/" rows of the home that the space's session rows
// call for and deletes the space's rows no longer called for. Only a
// device that holds the person's identity does anything. Blocking.
void keep_seat_keys_for_devices(Daemon& d, std::string_view address, const space::Space& record,
                                const std::vector<space::SessionRow>& sessions);
// "me/seatkey/<device>/<space>/<seat>".
std::string seat_key_row(std::string_view device, std::string_view space, std::string_view seat);

// Decides from the offer and host rows which device hosts each multi-host
// session, and starts or stops them here. Blocking; says its own failures.
Result<void> settle_hosts(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon

// The rest of the area.
#include "daemon/seats/elsewhere.hpp"
#include "daemon/seats/hosts.hpp"
#include "daemon/seats/take_seats.hpp"
