// The tray's command line, its lock and its log.

#include "tray/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <string_view>

#include "release/tray.hpp"
#include "tarnwick/version.hpp"
#include "tray/desktop.hpp"
#include "tray/supervisor.hpp"
#include "util/env.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::tray {
namespace {

constexpr std::array<std::string_view, 8> k_daemon_commands = {"mcp",   "code",   "lock",    "serve",
                                                               "usage", "update", "version", "signoff"};
constexpr std::string_view k_link_scheme = "tarnwick:";

bool is_link(std::string_view arg) { return arg.size() >= 9 && arg.starts_with(k_link_scheme); }

Result<int> run_daemon_command(char** argv) {
    const auto program = TRY(Supervisor::daemon_binary());
    const std::string path = program.string();
    argv[0] = const_cast<char*>(path.c_str());
    ::execv(path.c_str(), argv);
    return std::unexpected(io_error("running " + path, errno));
}

}  // namespace

std::optional<Offer> Offer::kept(const std::filesystem::path& root) {
    const auto state = ::tarnwick::release::Tray::load(root);
    if (!state.available) return std::nullopt;
    return Offer{state.available->version, State::offered, {}};
}

int hold_tray_lock(const std::filesystem::path& root) {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    // accounts/ holds every profile's vault: made private, as the daemon makes it.
    ::mkdir((root / "accounts").c_str(), 0700);
    const auto path = root / "accounts" / "tray.lock";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void log_to(const std::filesystem::path& path) {
    auto fd = fresh_log(path);
    if (!fd) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup3(*fd, STDOUT_FILENO, 0);
    ::dup3(*fd, STDERR_FILENO, 0);
    ::close(*fd);
}

Mode mode_of(const std::vector<std::string>& args, bool serve_mode) {
    bool link = false;
    for (const auto& arg : args)
        if (is_link(arg)) link = true;
    if (!link) {
        if (!args.empty())
            for (auto command : k_daemon_commands)
                if (args.front() == command) return Mode::daemon_command;
        for (const auto& arg : args)
            if (arg == "--version" || arg == "-V") return Mode::version;
        for (const auto& arg : args)
            if (arg == "--headless") return Mode::headless;
    }
    return serve_mode ? Mode::headless : Mode::desktop;
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Result<int> ended = 0;
    switch (mode_of(args, vault::is_serve_mode())) {
        case Mode::daemon_command:
            ended = run_daemon_command(argv);
            break;
        case Mode::version:
            std::cout << k_version << "\n" << std::flush;
            return 0;
        case Mode::headless:
            ended = run_headless();
            break;
        case Mode::desktop: {
            std::optional<std::string> link;
            for (const auto& arg : args)
                if (is_link(arg)) {
                    link = arg;
                    break;
                }
            ended = run_desktop(link);
            break;
        }
    }
    if (!ended) {
        std::cerr << "Error: " << ended.error().message << "\n" << std::flush;
        return 1;
    }
    return *ended;
}

}  // namespace tarnwick::tray
