#pragma once
// The test process's own open sockets, for tests that a handle the program
// keeps is not passed on to the programs it starts.

#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace tarnwick::testing {

struct OpenSocket {
    bool closes_on_exec = false;
    int type = 0;  // SOCK_STREAM, SOCK_DGRAM, ...
};

inline std::map<int, OpenSocket> open_sockets() {
    std::map<int, OpenSocket> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code read;
        const auto target = std::filesystem::read_symlink(entry.path(), read);
        if (read || !target.string().starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        OpenSocket socket{(flags & FD_CLOEXEC) != 0, 0};
        socklen_t size = sizeof socket.type;
        (void)::getsockopt(fd, SOL_SOCKET, SO_TYPE, &socket.type, &size);
        out[fd] = socket;
    }
    return out;
}

}  // namespace tarnwick::testing
