#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarnwick {
namespace {

std::atomic<std::uint64_t> g_write_counter{0};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() {
        int r = 0;
        if (fd_ >= 0) r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("writing " + path.string(), errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error("opening " + folder.string(), errno));
    if (::fsync(dir.get()) != 0) return std::unexpected(io_error("flushing " + folder.string(), errno));
    return {};
}

}  // namespace

Error io_error(std::string_view what, int err) {
    ErrorKind kind = err == ENOENT ? ErrorKind::not_found : ErrorKind::io;
    return Error{kind, std::string(what) + ": " + std::strerror(err)};
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
    const auto folder = path.parent_path();
    const auto n = g_write_counter.fetch_add(1);
    auto temporary = path;
    temporary += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".writing";

    auto attempt = [&]() -> Result<void> {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
        if (fd.get() < 0) return std::unexpected(io_error("creating " + temporary.string(), errno));
        TRY(write_all(fd.get(), bytes, temporary));
        if (options.sync && ::fsync(fd.get()) != 0)
            return std::unexpected(io_error("flushing " + temporary.string(), errno));
        if (fd.close() != 0) return std::unexpected(io_error("closing " + temporary.string(), errno));
        if (options.before_rename) TRY(options.before_rename(temporary));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(io_error("replacing " + path.string(), errno));
        return {};
    };

    if (auto r = attempt(); !r) {
        ::unlink(temporary.c_str());
        return r;
    }
    // The rename is done; a failed folder flush still reports, since the
    // caller asked for durability.
    if (options.sync) TRY(sync_folder(folder));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error("reading " + path.string(), errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("reading " + path.string(), errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(io_error("opening " + path.string(), errno));
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    TRY(write_all(fd.get(), whole, path));
    if (::fdatasync(fd.get()) != 0) return std::unexpected(io_error("flushing " + path.string(), errno));
    return {};
}

Result<LogLines> read_log(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) {
        if (text.error().kind == ErrorKind::not_found) return LogLines{};
        return std::unexpected(text.error());
    }
    LogLines out;
    std::string_view rest = *text;
    std::size_t offset = 0;
    while (offset < rest.size()) {
        auto nl = rest.find('\n', offset);
        if (nl == std::string_view::npos) {
            out.torn = true;
            break;
        }
        auto line = rest.substr(offset, nl - offset);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.lines.emplace_back(line);
        offset = nl + 1;
        out.whole_bytes = offset;
    }
    return out;
}

}  // namespace tarnwick
