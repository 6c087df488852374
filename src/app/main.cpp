// The tarnwick program's entry: the command line, then a one-shot command
// or a serving daemon. Errors end the process with status 1 after
// "Error: ..." on standard error; a refused command line with status 2.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "daemon/data_root.hpp"
#include "daemon/memory.hpp"
#include "daemon/runtime.hpp"
#include "daemon/signoff.hpp"
#include "mcp/server.hpp"
#include "vault/paths.hpp"

namespace {

using namespace tarnwick;

std::filesystem::path working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : cwd;
}

Result<void> body(daemon::Runtime& runtime, const app::Args& args) {
    if (args.command() == "signoff") {
        signoff::run(args.relays, std::cin, std::cout, signoff::k_give_up, [] { std::_Exit(0); });
        return {};
    }
    app::Place place;
    place.data_root = daemon::data_root_from(daemon::env_text("TARNWICK1_DATA"), daemon::home_dir());
    place.profile = TRY(daemon::process_profile(place.data_root));
    place.folder = TRY(vault::profile_dir(place.data_root, place.profile));
    if (args.command() == "mcp")
        return mcp::run(place.data_root, place.profile, std::vector<std::string>(args.words.begin() + 1, args.words.end()));
    if (app::is_command(args.command())) return app::run_command(args, place);
    return app::run_serving(runtime, args, place);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: an arena is given to a thread at its first
    // allocation, and the bound holds only for arenas not yet made.
    daemon::bound_heap();
    daemon::raise_open_files();
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = app::parse_args(std::move(words), daemon::env_text, working_folder());
    if (auto* ended = std::get_if<app::Ended>(&parsed)) {
        std::fputs(ended->out.c_str(), stdout);
        std::fputs(ended->err.c_str(), stderr);
        return ended->status;
    }
    daemon::Runtime runtime;
    auto done = body(runtime, std::get<app::Args>(parsed));
    std::fflush(stdout);
    if (done) return 0;
    std::fputs(app::error_report(done.error().message).c_str(), stderr);
    std::fflush(stderr);
    // Nothing of a daemon is stopped in order on this road: the process ends.
    std::_Exit(1);
}
