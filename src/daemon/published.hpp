#pragma once
// Published things and records: the person's record, the records of the
// frames a space publishes, and the specifications the publisher signs.
// This build has the entry points only; each is a seam until the area of
// published things and records is built.
//
// Blocking where noted (signing runs on the blocking pool).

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

// Builds, signs and stores the person's record with the publisher.
// Seam: needs the keeper record and the area of published records.
Result<hail::SignedPacket> publish_person(Daemon& d);

// Signs each (door spec, open) pair; one that fails is reported and left out.
// Seam: the area of published records is not built yet.
Result<std::vector<hail::SignedPacket>> sign_records(Daemon& d, std::vector<std::pair<hail::DoorSpec, bool>> specs);

// Publishes a path of a space (empty: the whole space) with this reach
// ("open" for everyone). Seam: the area of published records.
Result<void> publish_path(Daemon& d, std::string_view space, std::string_view path, std::string_view reach);
// Starts the periodic republishing of the person's record. Seam: as above.
Result<void> republish_person_hourly(const std::shared_ptr<Daemon>& d);

// Turns the space's publish, seat, offer, door and session rows into what
// the door serves and announces. Seam: as above.
Result<void> apply_published(Daemon& d, std::string_view space);
// Brings the frame sessions run here in line with the space's rows.
// Seam: as above.
Result<void> reconcile_sessions(Daemon& d, std::string_view space);

}  // namespace tarnwick::daemon
