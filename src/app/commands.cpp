/*
 * Carries out one one-shot command for a profile and prints its result as a line on standard
 * output. `code`, `usage` and `version` ask the running daemon through its control socket, while
 * `lock` and `update` call the fscrypt and release code directly. The caller tests the word with
 * `is_command` before `run_command`, and failures travel back as a `Result` for it to report.
 */
#include "app/commands.hpp"

#include <cstdio>

#include "app/control.hpp"
#include "daemon/data_root.hpp"
#include "daemon/instance_file.hpp"
#include "release/fetch.hpp"
#include "release/managed.hpp"
#include "tarnwick/version.hpp"
#include "vault/fscrypt.hpp"

namespace tarnwick::app {
namespace {

// Flushed at once, so that a reader at the other end of a pipe gets the line without waiting for
// the buffer to fill.
void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The kind becomes `unavailable` whatever went wrong; only the message of the original error is
// kept.
Error no_instance(const Place& place, const Error& error) {
    return Error{ErrorKind::unavailable, "no running instance for profile " + place.profile + ": " + error.message};
}

// `update [--check]` of a managed profile: a check at once, past the
// once-a-day rule, then the offer it kept installed (or only named).
Result<void> update(const Args& args, const Place& place) {
    const auto managed = release::Managed::from_env(place.profile);
    if (!managed) return fail(ErrorKind::invalid, "TARNWICK1_MANAGED is not set");
    TRY(managed->check(place.data_root, release::Managed::Force::yes));
    // The offer is read back from the data root rather than taken from the check, so this must
    // follow it.
    const auto offer = release::Tray::load(place.data_root).available;
    if (!offer) {
        print(std::string("current ") + k_version);
        return {};
    }
    if (args.has("--check")) {
        print("available " + offer->version);
        return {};
    }
    // The key is fetched before anything is installed, so a failure here ends the command with no
    // change made.
    const std::string key = TRY(release::pinned_key());
    TRY(managed->install(*offer, key));
    print("installed " + offer->version);
    return {};
}

}  // namespace

// Keep this list in step with `run_command`: a word added here without a branch there would run
// `update`.
bool is_command(std::string_view word) {
    for (std::string_view known : {"code", "usage", "version", "lock", "update"})
        if (word == known) return true;
    return false;
}

Result<void> run_command(const Args& args, const Place& place) {
    const std::string_view command = args.command();
    if (command == "code") {
        auto code = control::request_code(place.folder);
        if (!code) return std::unexpected(no_instance(place, code.error()));
        if (!args.has("--url")) {
            print(*code);
            return {};
        }
        const auto port = daemon::read_instance(place.folder);
        if (!port) return fail(ErrorKind::not_found, "no instance.json");
        // The code sits in the fragment, which a browser does not send with its HTTP request.
        print("http://127.0.0.1:" + std::to_string(*port) + "/owner/enter?go=settings#" + *code);
        return {};
    }
    if (command == "usage") {
        auto answer = control::request_usage(place.folder, since_number(args.since));
        if (!answer) return std::unexpected(no_instance(place, answer.error()));
        print(*answer);
        return {};
    }
    if (command == "version") {
        auto answer = control::request_version(place.folder);
        if (!answer) return std::unexpected(no_instance(place, answer.error()));
        print(*answer);
        return {};
    }
    if (command == "lock") {
        // False is a normal outcome, not an error: the line says so and the command succeeds.
        const bool locked = TRY(fscrypt::lock(place.folder));
        print(place.profile + (locked ? ": locked" : ": not encrypted on disk, nothing to lock"));
        return {};
    }
    return update(args, place);
}

}  // namespace tarnwick::app
