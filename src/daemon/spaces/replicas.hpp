#pragma once
// The copies this device keeps of other people's spaces, served here: a
// copy is raised under its own tier with the key the person joined it
// with, its sessions started and the door brought up; and the mirrors of a
// live space (own or a copy): local runs of the static frames that its
// sessions run on other devices, so that this device serves them too.
//
// Blocking (raising, frame starts); call on the blocking pool. Several
// copies may open at once; the mirror list's write lock is held only to
// replace it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Serves the copy kept here: nothing for one live or paused here; "this
// device did not join <address>" without a copy; "no capability for
// <address>" when the joined list has no key for it. Tells "joined".
Result<void> open_replica(Daemon& d, std::string_view address);
// Brings the door up for a copy; a failure is said ("replica <address>: no
// door to serve with: <error>") and the copy stays live without it.
void serve_replica(Daemon& d, std::string_view address);
// Brings the live space's mirrors in line with its session rows and tells
// its pages "sessions" when they changed. Never fails.
void mirror_held(Daemon& d, std::string_view address);
// The same for the space at `folder` with that record, as raising it has
// them at hand.
void mirror_held(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                 const space::Space& record);

// The sessions a space's mirrors are made for, in row order: a session
// row that runs as a frame on another device (`device` is this one's
// address), seated, with a path, whose session several devices do not
// host together (`seats`), and that is not one of the record's own; as a
// session of its id and path alone.
std::vector<space::Session> mirror_candidates(const std::vector<space::SessionRow>& rows,
                                              const std::map<std::string, space::SeatRow>& seats,
                                              const space::Space& record, std::string_view device);

// The folder a mirror would serve for a session row's path: the path made
// safe (no "..", no "_meta", a leading "/" dropped), not the space itself,
// and a folder beneath the space folder reached without following a link
// at any step; none otherwise. Any role writes session rows, so nothing is
// started for a path that fails this.
std::optional<std::filesystem::path> mirror_folder(const std::filesystem::path& folder, std::string_view path,
                                                   Env& env);

}  // namespace tarnwick::daemon
