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

#include "model/space.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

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
// Session id -> the address of its seat.
using KnownSeats = std::map<std::string, std::string>;
// Settles the seat rows and seat keys of this person's sessions in the
// space. Seam: seats of sessions come with ways, doors and seats.
Result<void> settle_seats(Daemon& d, std::string_view address);
// Decides from the offer and host rows which device hosts each multi-host
// session, and starts or stops them here. Seam: as above.
Result<void> settle_hosts(Daemon& d, std::string_view address);
// The seats known for the space's sessions, from its seat rows and this
// person's own seats. Seam: as above.
Result<KnownSeats> known_seats(Daemon& d, std::string_view address);
// Brings the record's seats in line with the known seats; whether that
// changed the record. Seam: as above.
Result<bool> seat_known(Daemon& d, space::Space& record, const KnownSeats& seats);
// Seats every session of the record (known seats first, then new ones);
// whether `seats` changed, so that the caller saves the record. Seam: the
// seats of frame sessions are not built yet.
Result<bool> seat_all(Daemon& d, std::string_view address, space::Space& record);

}  // namespace tarnwick::daemon
