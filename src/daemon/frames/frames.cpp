#include "daemon/frames/frames.hpp"

#include <system_error>
#include <utility>

#include "daemon/child_env.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"

namespace fs = std::filesystem;

namespace tarnwick::daemon {

std::vector<fs::path> arbiter_unreadable(const fs::path& profile, const std::optional<std::string>& credentials) {
    std::vector<fs::path> paths;
    for (const char* name : {"vault.sealed", "vault.key.age", "vault.key", "vault.lock", "vault.db", "control.sock",
                             "lan-key.pem"})
        paths.push_back(profile / name);
    // The other profiles beside this one; their folders hold their vaults.
    if (profile.has_parent_path() && profile.parent_path().filename() == "accounts") {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(profile.parent_path(), ec)) {
            if (entry.path().filename() != profile.filename()) paths.push_back(entry.path());
        }
    }
    if (credentials && !credentials->empty()) paths.emplace_back(*credentials);
    return paths;
}

arbiter::Settings arbiter_settings(Daemon& d) {
    arbiter::Settings s;
    s.environment = child_environment();
    s.resources = resource_dirs();
    if (auto program = own_program()) s.program_dir = program->parent_path();
    s.confine.deny_read = arbiter_unreadable(d.dir(), env_text("CREDENTIALS_DIRECTORY"));
    if (d.addr().port != 0) s.confine.http_port = d.addr().port;
    s.host = sessions_host(d);
    s.page = d.arbiter_slot().page_pump();
    const auto plain = arbiter::Console::standard();
    s.console = arbiter::Console{plain.error,
                                 [out = plain.frame_log](std::string_view line) { out(console::wrap("90", line)); }};
    return s;
}

Result<std::shared_ptr<arbiter::Arbiter>> ArbiterSlot::arbiter(const std::function<arbiter::Settings()>& settings) {
    std::lock_guard lock(mutex_);
    if (arbiter_) return arbiter_;
    arbiter_ = TRY(arbiter::Arbiter::spawn(settings()));
    return arbiter_;
}

std::shared_ptr<arbiter::Arbiter> ArbiterSlot::current() const {
    std::lock_guard lock(mutex_);
    return arbiter_;
}

void ArbiterSlot::shutdown() {
    std::shared_ptr<arbiter::Arbiter> taken;
    {
        std::lock_guard lock(mutex_);
        taken = std::exchange(arbiter_, nullptr);
    }
    if (taken) taken->shutdown();
}

void ArbiterSlot::serve_page(arbiter::PagePump pump) {
    std::lock_guard lock(page_mutex_);
    page_pump_ = std::move(pump);
}

arbiter::PagePump ArbiterSlot::page_pump() const {
    std::lock_guard lock(page_mutex_);
    return page_pump_;
}

std::optional<int> ArbiterSlot::pid() const {
    auto held = current();
    if (!held) return std::nullopt;
    return held->pid();
}

}  // namespace tarnwick::daemon
