#pragma once
// A session bus of the test's own: a configuration that allows everything
// on a socket in the test's folder, and optionally one service the bus
// starts when its name is called (its .service file written before the bus
// reads its services). Ended, and waited for, when dropped; `address` is
// empty when dbus-daemon could not start.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace tarnwick::testing {

class SessionBus {
public:
    struct Service {
        std::string name;
        std::string exec;  // the command line the bus runs
    };

    explicit SessionBus(const std::filesystem::path& folder, const std::optional<Service>& offer = std::nullopt)
        : services_(folder / "services") {
        std::filesystem::create_directories(services_);
        if (offer)
            std::ofstream(services_ / (offer->name + ".service"))
                << "[D-BUS Service]\nName=" << offer->name << "\nExec=" << offer->exec << "\n";
        const std::filesystem::path config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << folder.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << services_.string()
                              << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = "dbus-daemon", conf = "--config-file=" + config.string(), nofork = "--nofork",
                    print = "--print-address=1";
        char* argv[] = {program.data(), conf.data(), nofork.data(), print.data(), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char ch = 0;
        while (::read(out[0], &ch, 1) == 1 && ch != '\n') address_ += ch;
        ::close(out[0]);
    }
    ~SessionBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    std::filesystem::path services_;
    pid_t pid_ = 0;
    std::string address_;
};

}  // namespace tarnwick::testing
