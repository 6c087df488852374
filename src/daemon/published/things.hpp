#pragma once
// Published things and records: a space's publish rows, the targets the
// door serves from them, the records of the frames a space publishes, the
// DoorSpecs (`hail::DoorSpec`) the publisher signs, and the key that seals
// a space's record.
//
// Blocking where noted; signing runs on the caller's thread and pushing on
// the blocking pool, behind the caller. The vault lock is held only around
// single reads and writes; `apply_published` holds the live space's
// publish turn across its steps but never while it signs or pushes.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <set>
#include <string>

#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/publisher.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct PublishedTarget;
}  // namespace tarnwick::door

namespace tarnwick::space {
struct Published;
struct Space;
}  // namespace tarnwick::space

namespace tarnwick::daemon {

class Daemon;
struct DoorFacts;

// A record to sign: the DoorSpec and whether the record is open (an open
// one lists its DoorSpec's own door first).
using RecordSpec = std::pair<hail::DoorSpec, hail::Door>;
// The key that signs a published frame's record and the key that seals it
// (none: the record goes out plain).
struct SignedKey {
    hail::SigningKey key;
    std::optional<hail::CapabilityKey> seal;
};
// Whether a frame's record is signed to withdraw it: its session may be gone.
enum class Withdrawal { no, yes };
// Whether `apply_published` signs every record again or only what changed.
enum class Force { no, yes };

// Signs and pushes the person's record from what is kept here, as a change
// to it does ("this device holds no identity", "stopping").
Result<hail::SignedPacket> publish_person(Daemon& d);

// The DoorSpec a published record is signed under: the facts' hours, envelope
// base, relay URL and fresh cells holding copies of their direct list and
// certificate hash, the key, the seal, no executors, no manifest.
hail::DoorSpec published_spec(const DoorFacts& facts, hail::SigningKey key, std::optional<hail::CapabilityKey> seal);
// The seat key and seal of the frame published at one address: none for no
// targets, a file target ("files/..."), a session the record does not hold
// (unless closing: a withdrawn frame's session may be gone) or a seat with
// no key here. An open reach gives no seal. Blocks (the vault).
std::optional<SignedKey> signs_published(Daemon& d, const space::Space& record,
                                         const std::vector<door::PublishedTarget>& targets, Withdrawal closing);
// Signs each DoorSpec, in order; one that fails prints "publisher: a published
// record: <error>" and is left out.
std::vector<hail::SignedPacket> sign_records(Daemon& d, std::vector<RecordSpec> specs);
// Signs its DoorSpec's record, its own door first, and pushes it behind; a
// failure prints "publisher: a record not signed: <error>" and pushes
// nothing.
void announce_record(Daemon& d, const hail::DoorSpec& spec, hail::Door open);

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

// Brings what a live space publishes in line with its rows: installs the
// door's targets (the door is told when an address goes), keeps an own
// space's record sealed or plain as its file rows ask and announces it when
// that changed, signs the records of its published frames (all of them with
// `Force::yes`, else only those whose targets changed or that are not signed
// yet), closes those withdrawn, and pushes them behind. Runs of one space
// take its publish turn one at a time, so a run that read older rows never
// installs after a newer one. Nothing for a space not live here. Blocks.
void apply_published(Daemon& d, std::string_view address, Force force);

// What the records of sessions hosted on several devices, or on the
// person's other devices, add to a run: DoorSpecs to sign and the seats they
// cover. Each keeps in the live space what it signed last and, unforced,
// gives back only what changed; the others' step also closes a seat whose
// session no longer runs on another device. Block (the vault, and for a
// session hosted here this device's door facts).
struct SessionRecords {
    std::vector<RecordSpec> specs;
    std::set<std::string, std::less<>> seats;
};
SessionRecords hosted_records(Daemon& d, door::LiveSpace& live, const space::Space& record,
                              const space::Published& published, Force force);
SessionRecords others_records(Daemon& d, door::LiveSpace& live, const space::Space& record,
                              const space::Published& published, Force force);

// The reasons the space's published things wait for its owner's device, in
// this order: "publish" (a file is published open but the kept record is
// sealed), "device" (the kept record does not name this device's door).
// Empty on a device that holds the record key of a space its person owns.
std::vector<std::string> waits_for_owner(Daemon& d, std::string_view address);
// Brings the space's frame sessions in line with its rows: wakes those
// that run here, settles its seats (taking them from other doors for a copy
// kept here), stops here what a newer device of the person took over, drops
// one session a drop row asks for, and rewrites this device's session rows.
// Nothing for a space not live here; the trial space gets no more than its
// sessions woken and seats settled. Blocks.
Result<void> reconcile_sessions(Daemon& d, std::string_view address);

// Makes sure the space has its "publish/record" row and the vault the
// record capability it names ("record_cap/<address>"): a row without the
// capability here has it kept; no row has a fresh capability kept and the
// row written as the person. The vault's or the write's error. Blocks.
Result<void> ensure_record_row(Daemon& d, std::string_view address);
// The capability that seals the space's record: none while any file of
// the space is published openly (whoever follows it must read the record
// that names the doors), else the vault's record capability, if any.
std::optional<hail::CapabilityKey> record_seal(Daemon& d, std::string_view address);
// The same from publish rows already read.
std::optional<hail::CapabilityKey> record_seal(Daemon& d, std::string_view address, const space::Published& published);
// The space's publish rows: from the live store under its lock, else from
// the log on disk; a space that cannot be read publishes nothing.
space::Published published_of(Daemon& d, std::string_view address);

// Keeps a copy served here findable: unless its "findable:<address>" mark
// stands, puts the mark and starts one put-back (published/findable.hpp)
// after this device's offset within half the republish period (at least
// 5 s). Returns at once; the sync pass asks for each copy served here.
// "there is no runtime to put records back on" off a runtime.
Result<void> keep_findable_soon(Daemon& d, std::string_view address);
// Signs the record of a copy kept here again, when this device holds its
// record key, the person owns it, no "record:<address>" mark stands and
// the record on the relays is at least the republish period (at least 5 s)
// old or cannot be resolved: the space's listed doors, this device's
// first, its hours, sealed as `record_seal` says. The mark is put before
// publishing. Success in every case that has nothing to do; "no door of
// this space is fresh enough to list"; the publisher's error. Blocks.
Result<void> refresh_record(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
