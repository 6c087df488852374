#include "daemon/updates.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper.hpp"
#include "release/fetch.hpp"
#include "release/update_hint.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"

namespace tarnwick::daemon {
namespace fs = std::filesystem;
namespace {

void say_out(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

void say_err(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

bool auto_update_on() {
    const char* value = std::getenv("TARNWICK1_AUTO_UPDATE");
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<release::Available> offer_of(const Daemon& d) {
    const auto root = data_root_of(d.dir());
    if (!root) return std::nullopt;
    return release::Tray::load(*root).available;
}

// KEY.RESTARTING at the home's doors, so the home does not take the
// restart's ask for the key as a stranger's.
Result<void> tell_home(Daemon& d) {
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home");
    const hail::CapabilityKey key = TRY(space_cap(d, *home));
    TRY(ask_at_doors(d, doors_of(d, *home), *home, key, "KEY.RESTARTING", "", true));
    return {};
}

// The stop after a second, holding the daemon weakly: the request that
// asked for the install gets its answer first.
void stop_soon(Daemon& d) {
    auto raise = [weak = d.me()] {
        if (auto held = weak.lock()) held->stop_wake().notify_one();
    };
    if (Runtime* runtime = Runtime::current()) return runtime->after(k_restart_after, std::move(raise));
    std::thread([raise = std::move(raise)] {
        std::this_thread::sleep_for(k_restart_after);
        raise();
    }).detach();
}

}  // namespace

std::chrono::seconds update_first_delay(std::optional<std::uint64_t> now) {
    return k_update_first + std::chrono::seconds(now ? (*now & 0xF) : 0);
}

std::optional<fs::path> data_root_of(const fs::path& profile) {
    const fs::path parent = profile.parent_path();
    if (parent.empty() || parent.filename() != "accounts") return std::nullopt;
    fs::path root = parent.parent_path();
    if (root.empty()) return std::nullopt;
    return root;
}

Result<void> check_for_updates(Daemon& d, release::Managed::Force force) {
    if (const release::Managed* managed = d.tray().managed()) {
        const auto root = data_root_of(d.dir());
        if (!root) return fail(ErrorKind::invalid, "not a managed profile");
        TRY(managed->check(*root, force));
        return {};
    }
    if (d.tray().supervised.load()) {
        d.tray().tray_ask.with([&](std::optional<TrayAsk>& ask) {
            if (!ask) ask = TrayAsk{"check", d.env().steady_now()};
        });
        return {};
    }
    return fail(ErrorKind::invalid, "start Tarnwick from the Tarnwick icon to check for updates");
}

Result<std::string> install_with(const UpdateInstallSteps& steps) {
    if (!steps.managed && !steps.supervised) return fail(ErrorKind::invalid, "install the update from the Tarnwick icon");
    const auto offer = steps.offer();
    if (!offer) return fail(ErrorKind::not_found, "there is no update to install");
    if (steps.managed)
        TRY(steps.install(*offer));
    else
        steps.ask_tray();
    if (steps.device)
        if (auto told = steps.tell_home(); !told)
            steps.err("restarting: none of your computers heard it (" + told.error().message +
                      "); the next start asks for the key");
    if (steps.managed) {
        steps.restart();
        steps.out("daemon: Tarnwick " + offer->version + " is in place; restarting onto it");
    }
    return offer->version;
}

Result<std::string> ask_install(Daemon& d) {
    const release::Managed* managed = d.tray().managed();
    UpdateInstallSteps steps;
    steps.managed = managed != nullptr;
    steps.supervised = d.tray().supervised.load();
    steps.offer = [&d] { return offer_of(d); };
    steps.install = [managed](const release::Available& offer) -> Result<void> {
        const std::string key = TRY(release::pinned_key());
        return managed->install(offer, key);
    };
    steps.ask_tray = [&d] { d.tray().tray_ask.set(TrayAsk{"install", d.env().steady_now()}); };
    steps.device = d.is_device();
    steps.tell_home = [&d] { return tell_home(d); };
    steps.out = say_out;
    steps.err = say_err;
    steps.restart = [&d] {
        d.tray().restarting.store(true);
        stop_soon(d);
    };
    return install_with(steps);
}

void update_tick(UpdateMemory& memory, const UpdateTickSteps& steps) {
    if (auto checked = steps.check(); !checked) steps.err("daemon: update check: " + checked.error().message);
    const auto offer = steps.offer();
    if (!offer) return;
    if (steps.auto_update) {
        bool tried = false;
        {
            std::lock_guard lock(memory.mutex);
            tried = memory.auto_installed == offer->version;
            // Noted before the try: a failing install is not retried for this version.
            if (!tried) memory.auto_installed = offer->version;
        }
        if (!tried) {
            if (auto installed = steps.install(); !installed)
                steps.err("daemon: the update didn't finish: " + installed.error().message);
            return;
        }
    }
    {
        std::lock_guard lock(memory.mutex);
        if (memory.hinted == offer->version) return;
        memory.hinted = offer->version;
    }
    const auto device = steps.device();
    steps.out(release::update_hint(offer->version, device ? std::optional<std::string_view>(*device) : std::nullopt));
}

void start_update_loop(const std::shared_ptr<Daemon>& d) {
    if (!d || d->tray().managed() == nullptr) return;
    struct Loop {
        UpdateMemory memory;
        std::atomic<bool> ticking{false};
    };
    auto loop = std::make_shared<Loop>();
    const auto first = update_first_delay(d->env().now_ms() / 1000);
    every(d, first, k_update_period, [loop](Daemon& held) {
        // A tick still under way (a slow download) is not started again beside it.
        if (loop->ticking.exchange(true)) return;
        const bool started = soon("daemon", [weak = held.me(), loop]() -> Result<void> {
            if (auto d = weak.lock()) {
                UpdateTickSteps steps;
                steps.check = [&d] { return check_for_updates(*d, release::Managed::Force::no); };
                steps.offer = [&d] { return offer_of(*d); };
                steps.install = [&d] { return ask_install(*d); };
                steps.device = [&d]() -> std::optional<std::string> {
                    if (!d->is_device()) return std::nullopt;
                    return this_device(*d).name;
                };
                steps.auto_update = auto_update_on();
                steps.out = say_out;
                steps.err = say_err;
                update_tick(loop->memory, steps);
            }
            loop->ticking.store(false);
            return {};
        });
        if (!started) loop->ticking.store(false);
    });
}

}  // namespace tarnwick::daemon
