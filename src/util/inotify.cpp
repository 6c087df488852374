/*
 * Pairs an inotify descriptor with an eventfd, so that another thread can end a blocking wait.
 * `open` yields both descriptors or neither, and the object owns them until it is moved from or
 * destroyed. A reader calls `wait`, which polls both, and then `read`, which drains the queue
 * without blocking.
 */
#include "util/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace tarnwick {

Result<Inotify> Inotify::open() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::io, std::string("inotify: ") + std::strerror(errno));
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int error = errno;
        ::close(fd);
        return fail(ErrorKind::io, std::string("inotify wake: ") + std::strerror(error));
    }
    return Inotify(fd, wake_fd);
}

// The -1 left behind keeps the other object's destructor from closing descriptors it no longer
// owns.
Inotify::Inotify(Inotify&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

Inotify& Inotify::operator=(Inotify&& other) noexcept {
    if (this != &other) {
        close_all();
        fd_ = std::exchange(other.fd_, -1);
        wake_fd_ = std::exchange(other.wake_fd_, -1);
    }
    return *this;
}

Inotify::~Inotify() { close_all(); }

void Inotify::close_all() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    fd_ = wake_fd_ = -1;
}

std::expected<int, int> Inotify::add(const std::filesystem::path& folder, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return std::unexpected(errno);
    return wd;
}

// The result is dropped: the kernel may already have removed the watch, as it does when the folder
// is deleted.
void Inotify::remove(int wd) { (void)::inotify_rm_watch(fd_, wd); }

std::size_t Inotify::read(std::vector<Event>& out) {
    // Aligned as the kernel's records are, and large enough for many.
    alignas(struct inotify_event) char buffer[64 * 1024];
    std::size_t count = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // An empty queue ends the loop here with `EAGAIN`, as the descriptor is non-blocking.
        if (got <= 0) return count;
        for (ssize_t at = 0; at < got;) {
            const auto* raw = reinterpret_cast<const struct inotify_event*>(buffer + at);
            Event event{raw->wd, raw->mask, raw->cookie, {}};
            // The kernel pads names with NULs: "a.txt" may come with `len` 16, of which 5 bytes
            // are kept.
            if (raw->len > 0) event.name.assign(raw->name, ::strnlen(raw->name, raw->len));
            out.push_back(std::move(event));
            ++count;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + raw->len);
        }
    }
}

bool Inotify::wait() {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // Tested first, so a wake wins over queued events. Nothing here reads the counter back, so
        // later waits return false as well.
        if (fds[1].revents != 0) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        return true;
    }
}

void Inotify::wake() {
    // An eventfd takes an 8-byte integer and adds it to its counter; a counter above zero polls as
    // readable.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

std::string inotify_watch_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::string text;
    if (!(in >> text)) return "unknown";
    return text;
}

}  // namespace tarnwick
