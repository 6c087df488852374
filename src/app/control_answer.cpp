// What the control socket answers: one line for one request line.

#include <string>
#include <vector>

#include "app/control.hpp"
#include "daemon/agents.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/owner.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/usage.hpp"
#include "tarnwick/version.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"

namespace tarnwick::control {
namespace {

// A word that `decimal_u64` refuses counts as 0, so `usage abc` is answered like a bare `usage`.
std::uint64_t since_of(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    return decimal_u64(word).value_or(0);
}

// If the program's path is unknown the line ends in a space, which the client's `ask` trims off.
std::string version_line() {
    const auto program = daemon::own_program();
    return std::string(k_version) + " " + (program ? program->string() : std::string());
}

}  // namespace

// The request's views point into `line`, which must stay alive throughout. Each verb also checks
// for its argument, so `code x` or a bare `agent` falls through to the help line.
std::string answer(daemon::Daemon& d, std::string_view line) {
    const auto request = parse_request(line);
    if (!request || request->more) return std::string(k_help);
    const std::string_view verb = request->verb;
    const bool bare = !request->argument;
    if (verb == "code" && bare) {
        if (d.is_device()) return std::string(k_device_code);
        return daemon::mint_bootstrap_for(d, daemon::Principal{});
    }
    if (verb == "agent" && !bare) {
        // Three outcomes share one line: "refused: " with a reason, "pending", or the code.
        // `request_agent_code` tells them apart by these exact words, so change both together.
        auto knocked = daemon::agent_knock(d, *request->argument);
        if (!knocked) return "refused: " + knocked.error().message;
        return knocked->value_or("pending");
    }
    if (verb == "stop" && bare) {
        // Only wakes whoever waits for the stop; the reply does not mean that the daemon has
        // ended.
        d.stop_wake().notify_one();
        return "stopping";
    }
    if (verb == "checked" && bare) {
        daemon::changed(d, "update_check");
        return "noted";
    }
    if (verb == "restarting" && bare) {
        d.tray().restarting = true;
        return "noted";
    }
    if (verb == "version" && bare) return version_line();
    if (verb == "usage") return to_compact(daemon::usage(d, bare ? 0 : since_of(*request->argument)));
    return std::string(k_help);
}

}  // namespace tarnwick::control
