// Starting a session on this device behind its two gates, the drawers of a
// space, and waking what runs.

#include <iostream>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "door/session_view.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// Turns a session into a run, the record the door serves from, and starts its server half in the
// arbiter when its frame is tandem. `start_session` resolves the source and applies the viewer
// rule and the approval check, then hands over to `start_tool`, which asks for keys and calls
// `start_compute`; `start_drawer` wraps the same path for the frame that draws a space. A run gets
// its `arbiter` handle last, once its code has started, and `wake_sessions` goes by that handle to
// tell which runs have code. The callers store the runs; nothing here adds them to the live space.
constexpr std::string_view k_backend_refused =
    "this frame has a backend, which runs only on the device of an editor or above in this space: open it where one "
    "of them runs it";
constexpr std::string_view k_consent_needed =
    "this frame has a server half: Tarnwick asks whoever keeps this device before it runs here";

constexpr std::string_view k_conjure_start = "conjure_cauldron";

bool tandem(const library::Manifest& manifest) { return manifest.frame_type == library::FrameType::tandem; }

bool has_public(const fs::path& code) {
    std::error_code ec;
    return fs::is_directory(code / "public", ec);
}

}  // namespace

// Copies the manifest, so the run does not depend on the caller's. `arbiter` is left unset, which
// marks a run without code until `start_tool` fills it in.
std::shared_ptr<door::FrameRun> run_of(std::string_view id, const fs::path& code, const library::Manifest& manifest) {
    auto run = std::make_shared<door::FrameRun>();
    run->id = std::string(id);
    run->source = code.string();
    run->detail = manifest::served_root(code).string();
    run->parsed = std::make_shared<const library::Manifest>(manifest);
    run->manifest =
        std::make_shared<const door::SessionManifest>(door::session_manifest(manifest, manifest::icon_of(code, manifest)));
    return run;
}

// A space without a replica entry is not someone else's copy and passes, as does a frame that is
// not tandem whatever the role.
Result<void> backend_runs_here(const space::Space& record, const library::Manifest& manifest) {
    if (tandem(manifest) && record.replica && record.replica->role == roles::Role::viewer)
        return fail(ErrorKind::forbidden, std::string(k_backend_refused));
    return {};
}

// An empty optional is a success meaning nothing to approve, so callers must tell it apart from a
// failure. The fingerprint is taken at the moment of the yes and is what later starts are compared
// with.
Result<std::optional<std::string>> consent_to(const fs::path& code, const library::Manifest& manifest, bool consent) {
    if (!tandem(manifest)) return std::optional<std::string>();
    if (!consent) return fail(ErrorKind::forbidden, std::string(k_consent_needed));
    return std::optional<std::string>(updates::fingerprint(code));
}

std::shared_ptr<arbiter::Arbiter> compute(Daemon& d) { return d.arbiter_slot().current(); }

Result<std::shared_ptr<door::FrameRun>> start_tool(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                   std::string_view id, const fs::path& code,
                                                   const library::Manifest& manifest,
                                                   const std::optional<std::string>& approved) {
    // Beside its files a visitor could read the code: refused before any
    // key is asked or any line said.
    if (manifest::has_code(code) && !has_public(code))
        return fail(ErrorKind::invalid, code.string() + " has code beside its files: put what visitors may read in public/");
    // Only said, not refused: the start goes on without the file.
    if (manifest::license_missing(code, manifest))
        std::cout << "open: " << id << " says licensed_under_cc0, but there is no LICENSE.txt beside it" << std::endl;
    const std::string instance = live->instance_id(id);
    // The id must name a conjure session in the home's own record. Anywhere else the pointer is
    // null and new key uses stay undecided.
    const bool conjure = live->space.read([&](const space::Space& record) {
        const space::Session* session = record.home ? record.session(id) : nullptr;
        return session && session->frame == k_conjure_start;
    });
    // The feed is told only when a new ask was recorded, so restarting a session whose keys were
    // already asked for stays quiet.
    if (TRY(ask_keys(d, instance, manifest, conjure ? NewUses::allowed : NewUses::undecided))) changed(d, "keys");
    auto run = run_of(id, code, manifest);
    // Frames without a server half end here, with no arbiter started on their account.
    if (!tandem(manifest)) return run;
    if (!manifest::has_code(code))
        return fail(ErrorKind::invalid, (code / "frame.ts").string() + " not found — a tandem frame needs one");
    // Start and entry come before the wake below, so the arbiter already knows the instance when
    // it is woken.
    auto arbiter = TRY(start_compute(d, approved, instance, code));
    // A space still being raised is woken once it is served
    // (`wake_sessions`), so that its start hook finds it.
    if (live_space(d, live->address) == live) arbiter->wake(instance);
    run->arbiter = std::move(arbiter);
    return run;
}

Result<std::shared_ptr<arbiter::Arbiter>> start_compute(Daemon& d, const std::optional<std::string>& approved,
                                                        const std::string& instance, const fs::path& code) {
    // The slot's own lock makes two first starts start one arbiter, so no
    // spare is ever left to shut down; its start error passes unchanged.
    auto arbiter = TRY(d.arbiter_slot().arbiter([&d] { return arbiter_settings(d); }));
    // Two sessions of one folder fail alike: the instance key says which.
    if (auto started = arbiter->start_frame(code, approved); !started)
        return fail(ErrorKind::unavailable, instance + ": " + started.error());
    // Entered after the start succeeded, so a failed start leaves no instance behind from this
    // call.
    arbiter->enter(instance, code);
    return arbiter;
}

// The order matters: the viewer rule and the approval are settled before `start_tool`, so refused
// code never gets as far as asking for keys.
Result<std::shared_ptr<door::FrameRun>> start_session(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                      const fs::path& folder, const space::Session& session) {
    const SessionSource source = TRY(session_source(d, folder, session));
    TRY(backend_runs_here(live->space.get(), source.manifest));
    // A site skips `start_tool` altogether: no keys are asked and no arbiter is touched.
    if (session.site()) return run_of(session.id, source.folder, source.manifest);
    // Approval is compared for tandem folders of the space itself. A library frame has no `path`,
    // so it is neither compared here nor pinned below.
    const bool compared = session.path && tandem(source.manifest);
    // A missing approval is refused just like a changed folder: no yes on record means no start.
    if (compared && (!session.approved || updates::fingerprint(source.folder) != *session.approved))
        return fail(ErrorKind::conflict, session.id + " changed since it was approved to run here");
    // The approved fingerprint is passed on as well, so the arbiter's start is pinned to it and
    // does not rest on the comparison above alone.
    return start_tool(d, live, session.id, source.folder, source.manifest,
                      compared ? session.approved : std::optional<std::string>());
}

std::shared_ptr<door::FrameRun> start_drawer(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                             const fs::path& folder, std::string_view frame) {
    const space::Space record = live->space.get();
    const space::Session session = record.drawer(frame);
    if (session.path) {
        const auto source = session_source(d, folder, session);
        // A kept layout must present a space and is not taken in the home. A manifest without a
        // kind compares unequal and is refused too.
        if (!source || record.home || source->manifest.kind != library::Presents::space) {
            diag("open", live->address + ": " + record.layout + " holds no layout");
            return nullptr;
        }
    }
    // Goes through the same gates as any session; a refusal becomes a line and null, so the caller
    // can go on without this drawer.
    auto run = start_session(d, live, folder, session);
    if (!run) {
        diag("open", live->address + ": drawer " + std::string(frame) + ": " + run.error().message);
        return nullptr;
    }
    return *run;
}

// Works on copies of the run list and the two drawer slots, so no lock of the live space is held
// while the arbiter is called.
void wake_sessions(Daemon& d, const std::shared_ptr<door::LiveSpace>& live) {
    const auto arbiter = compute(d);
    if (!arbiter) return;
    std::vector<std::shared_ptr<door::FrameRun>> runs = live->runs.get();
    if (auto drawer = live->drawer.get()) runs.push_back(std::move(drawer));
    if (auto kept = live->kept_drawer.get()) runs.push_back(std::move(kept));
    for (const auto& run : runs)
        if (run && run->arbiter) arbiter->wake(live->instance_id(run->id));
}

}  // namespace tarnwick::daemon
