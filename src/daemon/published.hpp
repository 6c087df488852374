#pragma once
// Published things and records: the person's record, the records of the
// frames a space publishes, the door specs (`hail::DoorSpec`) the publisher signs, and
// the key that seals a space's record. This build has the record key of a
// space (`ensure_record_row`, `record_seal`); the rest are seams until the
// area of published things and records is built.
//
// Blocking where noted (signing runs on the blocking pool); the vault lock
// is held only around single reads and writes.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/publisher.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Signs and pushes the person's record from what is kept here, as a change
// to it does ("this device holds no identity", "stopping").
Result<hail::SignedPacket> publish_person(Daemon& d);

// Signs each (door spec, open) pair; one that fails is reported and left out.
// Seam: the area of published records is not built yet.
Result<std::vector<hail::SignedPacket>> sign_records(Daemon& d, std::vector<std::pair<hail::DoorSpec, bool>> specs);

// Puts the publish row under `key` ("publish/files/<wire path>" or
// "publish/frames/<id>") for the reach word, or deletes it for none.
// Nothing is written when nothing changes: unpublishing what has no row,
// open asked of open, the same link or members reach without a rotation.
// Every written link or members row carries a freshly drawn key; the
// space's publish rows are applied again after a write, and "spaces" is
// told in every successful case, changed or not. Refuses any other word with `Reach::named`'s
// sentence; the write's error. Blocks.
Result<void> put_published(Daemon& d, std::string_view address, std::string_view key,
                           std::optional<std::string_view> reach, bool rotate);
// Publishes a path of a space (empty: the whole space) with the reach
// word, or unpublishes it for none: "bad path", "only the person who
// linked <wire path> in publishes it" inside another person's connection,
// then `put_published`. Blocks.
Result<void> publish_path(Daemon& d, std::string_view space, std::string_view path,
                          std::optional<std::string_view> reach, bool rotate = false);
// Republishes the person's record every republish period (at least 5 s),
// the first one period after the start, checking the relays first; a
// failure prints "person record: <error>". From a runtime thread.
Result<void> republish_person_hourly(const std::shared_ptr<Daemon>& d);

// Turns the space's publish, seat, offer, door and session rows into what
// the door serves and announces. Seam: as above.
Result<void> apply_published(Daemon& d, std::string_view address);
// `apply_published` with its force flag set, so that the published things
// are signed again although no row changed (a republish after this
// device's ways or certificate changed). Seam: the force flag comes with
// the signing of published things.
Result<void> apply_published_forced(Daemon& d, std::string_view address);
// Brings the space's frame sessions in line with its rows. Seam: as above.
Result<void> reconcile_sessions(Daemon& d, std::string_view address);

// Signs the record of a copy kept here again, when this device holds its
// record key, the person owns it, no "record:<address>" mark stands and
// the record on the relays is at least the republish period (at least 5 s)
// old or cannot be resolved: the space's listed doors, this device's
// first, its hours, sealed as `record_seal` says. The mark is put before
// publishing. Success in every case that has nothing to do; "no door of
// this space is fresh enough to list"; the publisher's error. Blocks.
Result<void> refresh_record(Daemon& d, std::string_view address);

// Makes sure the space has its "publish/record" row and the vault the
// record capability it names ("record_cap/<address>"): a row without the
// capability here has it kept; no row has a fresh capability kept and the
// row written as the person. The vault's or the write's error. Blocks.
Result<void> ensure_record_row(Daemon& d, std::string_view address);
// The capability that seals the space's record: none while any file of
// the space is published openly (whoever follows it must read the record
// that names the doors), else the vault's record capability, if any.
std::optional<hail::CapabilityKey> record_seal(Daemon& d, std::string_view address);

// Keeps a copy served here findable: unless its "findable:<address>" mark
// stands, puts the mark and starts one put-back (published/findable.hpp)
// after this device's offset within half the republish period (at least
// 5 s). Returns at once; the sync pass asks for each copy served here.
// "there is no runtime to put records back on" off a runtime.
Result<void> keep_findable_soon(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
