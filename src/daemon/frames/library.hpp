#pragma once
// The library as the daemon lists it: `library::on_disk` with each frame's
// sessions in the person's spaces, whether it is being tried, its use and
// whether what it needs is at hand; and the test of a default frame's id.
//
// Blocking: call on the blocking pool. Reads the spaces and the library
// afresh, holds the vault's lock only while it reads the key names, and
// probes local ports one offer after another (each answer kept 30 s).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/library.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The open counts of these (space address, session id) pairs folded into
// one summary now; takes the use counts' read lock.
usage::Summary usage_fold(Daemon& d, const std::vector<std::pair<std::string, std::string>>& sessions);

// Never fails: key names that cannot be read count as none, and a probe
// that cannot run as no answer.
std::vector<library::Offer> library(Daemon& d);
// The offer of `library` whose id is `id`, or none, reading no other
// frame's manifest.
std::optional<library::Offer> library_entry(Daemon& d, std::string_view id);

// Whether the library lists a frame of this id presenting as `kind`.
bool library_has(const std::filesystem::path& profile, std::string_view id, library::Presents kind);

}  // namespace tarnwick::daemon
