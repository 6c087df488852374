#pragma once
// The headless tray's loop values and one turn of its loop, apart from the
// signals and the sleep so that a test can drive turns itself.
//
// Main thread.

#include <optional>
#include <string>

#include "tray/supervisor.hpp"
#include "tray/updates.hpp"

namespace tarnwick::tray {

// Every profile: a daemon someone else started is replaced, then each is
// started; a failed start is written and the others go on.
void start_every(Supervisor& s);

struct Headless {
    Supervisor s;
    WordSender words = std::make_shared<Words>();
    bool automatic = false;  // TARNWICK1_AUTO_UPDATE=1
    bool recheck = false;
    bool in_flight = false;
    bool asked = false;
    std::optional<std::string> announced;
    std::string installing;  // the version of the download in flight

    // An install that did not finish: said on standard error, kept in
    // tray.json for the rooms, and each daemon told to read it again.
    void refused(const std::string& why);

    // One turn: requests, the update words, the offer (then `recheck` is
    // cleared). An exit status when the tray must end (a build installed).
    std::optional<int> turn();
    // A verified build: true once it replaced the bundle.
    bool install_fetched(std::string bytes);
};

}  // namespace tarnwick::tray
