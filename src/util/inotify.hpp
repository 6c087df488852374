#pragma once
// The Linux inotify system call interface, held as one descriptor: folders
// added to it are watched for the changes named in the mask, and what
// happened is read back as events. Nothing here knows spaces or paths
// beyond the one given to `add`.
//
// The descriptor is non-blocking: `read` takes what the kernel queued and
// never waits; `wait` blocks until events are queued or `wake` is called
// from another thread. One reader at a time; `add`, `remove` and `wake`
// are safe from any thread (the kernel serialises them).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarnwick {

class Inotify {
public:
    struct Event {
        int wd = -1;
        std::uint32_t mask = 0;
        std::uint32_t cookie = 0;
        std::string name;  // empty for an event of the watched folder itself
    };

    static Result<Inotify> open();
    Inotify(Inotify&& other) noexcept;
    Inotify& operator=(Inotify&& other) noexcept;
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;
    ~Inotify();

    // Watches the folder (never through a symbolic link): its watch
    // descriptor, or the errno the kernel refused it with (ENOSPC past the
    // user's limit of watches).
    std::expected<int, int> add(const std::filesystem::path& folder, std::uint32_t mask);
    void remove(int wd);

    // Appends the events queued now to `out`; how many. 0 when none are
    // queued (or the descriptor failed).
    std::size_t read(std::vector<Event>& out);
    // Blocks until events are queued or `wake` was called; false once woken
    // (the wake is kept until then, so a wake before the wait counts).
    bool wait();
    void wake();

private:
    Inotify(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    void close_all();
    int fd_ = -1;
    int wake_fd_ = -1;
};

// The kernel's limit of inotify watches per user, as the text of
// /proc/sys/fs/inotify/max_user_watches (trimmed); "unknown" when it
// cannot be read.
std::string inotify_watch_limit();

}  // namespace tarnwick
