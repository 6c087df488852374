#pragma once
// Trying a frame before keeping it: a preview runs the frame as a session of
// the trial space (`spaces/_try`, served by this device alone, made on the
// first preview and discarded with its last one), recorded as a
// `settings/preview/<session>` row there, optionally over a copy of a file
// or of the plain files of one folder of another space (a look).
//
// Blocking (installs, the disk, the vault, the arbiter): call on the
// blocking pool. Every start and every end holds the daemon's preview lock
// for its whole run, so at most one of them runs at a time; `previews`
// takes no lock of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/spaces/spaces.hpp"
#include "frames/consent.hpp"
#include "model/looks.hpp"
#include "model/row_values.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A frame operation's failure: a frame that asks for more than the person
// allowed, or any other error.
using FrameFailure = std::variant<Error, library::NeedsConsent>;
template <class T>
using FrameResult = std::expected<T, FrameFailure>;

// The trial space's folder under the profile.
inline constexpr std::string_view k_trial_folder = "_try";

// Starts a preview of the frame: installed first when the library lacks it
// (under `consent`; the row then says `fetched`), added as a session of the
// trial space, recorded, and, with a look, pointed at a copy of the look's
// content. {link, minutes, session, space}. A look that fails to copy or to
// open ends the new preview before its error is answered.
FrameResult<ordered_json> preview(Daemon& d, std::string_view frame, const library::Consent& consent,
                                  std::optional<std::uint64_t> minutes, const std::optional<space::LookData>& look,
                                  std::string_view by);
// Makes the trial space (fresh index, record "Trying", key, address) and
// raises it. Nothing made before a failure is undone.
Result<OwnSpace> make_trial(Daemon& d);
// Copies the look's file, or the visible regular files directly in its
// folder, into `<trial>/<session>/<name>`; the copy's space path
// "<session>/<name>". Each source is opened without following a link, must
// be a regular file, and its bytes are counted against the bound as they
// are copied, so a file swapped or grown after it was counted brings
// nothing from outside. Folders and files are made through `env`.
Result<std::string> copy_for_look(Daemon& d, const std::filesystem::path& trial_folder, std::string_view session,
                                  const space::LookData& look);
// The running previews by session id; none without a trial space. A row
// that does not read gives an empty record. Never fails.
std::map<std::string, space::Preview> previews(Daemon& d);

// Ends one preview: its session, row and copy, or the whole trial space
// when it was the last; then a frame fetched for it leaves the library
// (refused or not found passed over). "<id> is not a preview of this
// device" when no preview has that session.
Result<void> end_preview(Daemon& d, std::string_view session);
// Ends every preview and discards the trial space; failures are printed.
void end_previews(Daemon& d);
// Ends each preview with minutes whose `since` + 60 x minutes lies before
// `now` (Unix seconds); failures are printed.
void end_stale_previews(Daemon& d, std::uint64_t now);
// Removes the trial space: its code stopped, its live entry, open counts
// and cached frame stores forgotten, its folder moved out of the spaces and
// deleted, then its vault slots deleted (they stay when the folder does).
Result<void> discard_trial(Daemon& d, const std::filesystem::path& folder, const space::Space& record,
                           std::string_view address);
// Marks the running previews of `frame` as not fetched, so that a frame the
// person now keeps stays when they end. Takes the preview lock.
void keep_fetched(Daemon& d, std::string_view frame);

}  // namespace tarnwick::daemon
