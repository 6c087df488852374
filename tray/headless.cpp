// The headless tray: a loop on the main thread that turns once a second.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "release/tray.hpp"
#include "tarnwick/version.hpp"
#include "tray/entry.hpp"
#include "tray/headless.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"
#include "tray/updates.hpp"

namespace tarnwick::tray {

std::atomic<bool> STOPPING{false};

void stop_asked(int) { STOPPING.store(true); }

namespace {

constexpr std::chrono::seconds k_turn{1};
constexpr std::string_view k_channel = "server";

bool own_child(const Supervisor& s, const std::string& name) {
    for (const auto& entry : s.children)
        if (entry.first == name) return true;
    return false;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

void start_every(Supervisor& s) {
    for (const auto& name : s.profiles()) {
        if (s.is_running(name)) {
            // A daemon of this tray's own is supervised already; replacing
            // it would race its own exit against the new launch.
            if (own_child(s, name)) continue;
            Supervisor::replace(s.root, name);
            if (s.is_running(name)) continue;
        }
        if (auto started = s.start(name); !started)
            complain("tray: could not start " + name + ": " + started.error().message);
    }
}

bool Headless::install_fetched(std::string bytes) {
    auto app = release::app_path();
    if (app) {
        s.say_restarting_all();
        s.stop_all();
        auto applied = release::apply(bytes, *app);
        if (applied) {
            say("tray: updated; exiting for the service manager to start the new build");
            return true;
        }
        refused(applied.error().message);
    } else {
        refused(app.error().message);
    }
    start_every(s);
    in_flight = false;
    return false;
}

void Headless::refused(const std::string& why) {
    complain("tray: the update didn't finish: " + why);
    if (auto kept = ::tarnwick::release::Tray::note_refused(s.root, installing, why); !kept)
        complain("tray: could not write tray.json: " + kept.error().message);
    s.say_checked_all();
}

std::optional<int> Headless::turn() {
    const auto names = due(s);
    (void)serve_picks(s, names);
    asked = false;
    if (auto word = std::exchange(s.update_word, std::nullopt)) {
        if (*word == "install") {
            recheck = true;
            asked = true;
        } else {
            check_now(s.root, std::string(k_channel), words).detach();
        }
    }
    while (auto word = words->try_take()) {
        switch (word->kind) {
            case Word::Kind::checked:
                recheck = true;
                s.say_checked_all();
                break;
            case Word::Kind::progress:
                break;
            case Word::Kind::fetched:
                if (install_fetched(std::move(word->data))) return 0;
                break;
            case Word::Kind::failed:
                refused(word->data);
                in_flight = false;
                break;
        }
    }
    if (recheck) {
        const auto state = ::tarnwick::release::Tray::load(s.root);
        if (state.available && ::tarnwick::release::newer(state.available->version, k_version)) {
            const auto& offer = *state.available;
            const bool install = automatic ? !in_flight : asked && !in_flight;
            if (install) {
                say("tray: installing Tarnwick " + offer.version);
                fetch_update(offer, words);
                in_flight = true;
                installing = offer.version;
            } else if (!automatic && announced != offer.version) {
                say("tray: Tarnwick " + offer.version + " is available; set TARNWICK1_AUTO_UPDATE=1 to install it");
                announced = offer.version;
            }
        }
    }
    recheck = false;
    return std::nullopt;
}

Result<int> run_headless() {
    ::setenv("TARNWICK1_SERVE", "1", 1);
    struct sigaction action {};
    action.sa_handler = stop_asked;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    Headless h;
    h.s = TRY(Supervisor::load());
    h.s.headless = true;
    const int lock = hold_tray_lock(h.s.root);
    if (lock < 0) return fail(ErrorKind::conflict, "another Tarnwick already supervises these accounts");
    start_every(h.s);
    h.automatic = release::auto_install();
    say("tray: headless, supervising " + joined(h.s.profiles()) + " · updates " +
        (h.automatic ? "install by themselves (TARNWICK1_AUTO_UPDATE=1)"
                     : "are logged, not installed (TARNWICK1_AUTO_UPDATE=1 installs them)"));
    watch_updates(h.s.root, std::string(k_channel), h.words);
    h.recheck = Offer::kept(h.s.root).has_value();
    while (!STOPPING.load()) {
        if (auto ended = h.turn()) {
            ::close(lock);
            return *ended;
        }
        std::this_thread::sleep_for(k_turn);
    }
    say("tray: stopping every profile");
    h.s.stop_all();
    h.words->close();
    ::close(lock);
    return 0;
}

}  // namespace tarnwick::tray
