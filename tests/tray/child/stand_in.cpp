// A stand-in for the daemon under the tray's tests: it answers on the
// profile's control socket, records its pid (and a port the test names)
// in instance.json, writes down its environment and every control line it
// hears, and ends when its standard input does, as the daemon does.
//   STAND_IN_IGNORE_TERM=1   SIGTERM is ignored
//   STAND_IN_PORT=<n>        the port recorded (else 1)
//   STAND_IN_NO_PID=1        no pid recorded
//   STAND_IN_DEAF_STOP=1     "stop" is answered but not obeyed

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

bool flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main() {
    if (flag("STAND_IN_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
    const char* data = std::getenv("TARNWICK1_DATA");
    const char* profile = std::getenv("TARNWICK1_PROFILE");
    if (data == nullptr || profile == nullptr) return 2;
    const std::filesystem::path folder = std::filesystem::path(data) / "accounts" / profile;
    std::filesystem::create_directories(folder);
    {
        std::ofstream env(folder / "env.txt", std::ios::trunc);
        for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
    }
    const char* port = std::getenv("STAND_IN_PORT");
    {
        std::ofstream instance(folder / "instance.json.tmp", std::ios::trunc);
        instance << "{";
        if (!flag("STAND_IN_NO_PID")) instance << "\"pid\":" << ::getpid() << ",";
        instance << "\"port\":" << (port != nullptr ? port : "1") << ",\"v\":2}\n";
    }
    std::filesystem::rename(folder / "instance.json.tmp", folder / "instance.json");
    const std::string socket_path = (folder / "control.sock").string();
    ::unlink(socket_path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, socket_path.c_str(), sizeof at.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0) return 3;
    int code = 0;
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        if ((fds[1].revents & POLLIN) == 0) continue;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string line;
        char ch = 0;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        // A bare connection (a liveness probe) says nothing.
        if (!line.empty()) {
            std::ofstream words(folder / "words.txt", std::ios::app);
            words << line << "\n";
        }
        std::string answer = "noted";
        if (line == "code") answer = "code" + std::to_string(++code);
        if (line == "stop") answer = "stopping";
        answer += "\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
        if (line == "stop" && !flag("STAND_IN_DEAF_STOP")) break;
    }
    ::close(listener);
    ::unlink(socket_path.c_str());
    return 0;
}
