// The reader of stored zip archives: our own, over the local records alone.
// A general zip library would take what a frame copy never holds
// (compression, data descriptors, an archive found by its central directory
// behind other bytes), so the records are read back to back from the first
// byte and the first central-directory or end record ends the archive.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "frames/remix.hpp"
#include "frames/remix_parts.hpp"
#include "model/space_paths.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace tarnwick::remix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t k_local_record = 0x04034B50;
constexpr std::uint32_t k_central_record = 0x02014B50;
constexpr std::uint32_t k_end_record = 0x06054B50;
constexpr std::size_t k_local_header = 30;

std::uint32_t le32(std::string_view b, std::size_t at) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + i])); };
    return static_cast<std::uint16_t>(u(0) | u(1) << 8);
}

std::unexpected<Error> zip_refused(std::string message) { return fail(ErrorKind::invalid, std::move(message)); }

// Writes `bytes` as the whole file at `path`, replacing a file or a link
// there (never writing through the link). No flush: an unpack that a power
// cut tears is done again from the archive.
Result<void> write_entry(const fs::path& path, std::string_view bytes) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::unexpected(io_error("writing " + path.string(), errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_error("writing " + path.string(), err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(io_error("writing " + path.string(), errno));
    return {};
}

}  // namespace

Result<std::size_t> unpack_zip(std::string_view archive, const fs::path& destination) {
    std::size_t at = 0;
    std::size_t count = 0;
    // Folders this call made or found, so that a frame of many files in few
    // folders asks the system about each folder once.
    std::unordered_set<std::string> folders;
    while (true) {
        const std::size_t left = archive.size() - at;
        if (left < 4) return zip_refused("truncated zip");
        const std::uint32_t signature = le32(archive, at);
        if (signature == k_central_record || signature == k_end_record) return count;
        if (signature != k_local_record) return zip_refused("not a zip this daemon understands");
        if (left < k_local_header) return zip_refused("truncated zip header");
        const std::uint16_t flags = le16(archive, at + 6);
        const std::uint16_t method = le16(archive, at + 8);
        const std::uint32_t packed = le32(archive, at + 18);
        const std::uint32_t size = le32(archive, at + 22);
        if (method != 0 || packed != size)
            return zip_refused("only stored zips \u2014 a CC0 copy from the viewer \u2014 are understood");
        if (flags & 8) return zip_refused("data descriptors are not part of a stored copy");
        if (size > k_zip_entry_max) return fail(ErrorKind::too_large, "entry too large");
        const std::size_t name_length = le16(archive, at + 26);
        const std::size_t extra_length = le16(archive, at + 28);
        const std::size_t data_at = at + k_local_header + name_length + extra_length;
        const std::size_t next = data_at + size;  // no overflow: each part is bounded far below the size type
        if (next > archive.size()) return zip_refused("truncated zip entry");
        const std::string_view name = archive.substr(at + k_local_header, name_length);
        if (!utf8_valid(name)) return zip_refused("entry name is not UTF-8");
        const std::string_view data = archive.substr(data_at, size);
        at = next;
        if (name.ends_with('/')) continue;

        const auto safe = door::safe_relative("/" + std::string(name));
        // A name that comes down to no name at all would be the destination itself.
        if (!safe || safe->empty()) return zip_refused("unsafe path in zip: " + std::string(name));
        const fs::path file = destination / *safe;
        const fs::path parent = file.parent_path();
        if (!folders.contains(parent.native())) {
            TRY(parts::make_path(parent));
            folders.insert(parent.native());
        }
        TRY(write_entry(file, data));
        if (++count > k_zip_files_max) return fail(ErrorKind::too_large, "too many entries");
    }
}

}  // namespace tarnwick::remix
