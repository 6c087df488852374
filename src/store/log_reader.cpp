#include "store/log_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.hpp"

namespace tarnwick::store {

StoreResult<LogParse> parse_log(std::string_view bytes, std::size_t readable_after) {
    LogParse out;
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool last_piece = end == std::string_view::npos;
        if (last_piece) end = bytes.size();
        ++number;
        const std::string_view piece = bytes.substr(start, end - start);
        const std::size_t piece_start = start;
        start = end + 1;
        if (piece.empty()) continue;
        const bool padded = bytes.size() - end + readable_after >= k_op_read_padding;
        auto op = read_op(piece, padded);
        if (!op) {
            // A cut write: the file ends right after it, or after it and one
            // line feed.
            const bool cut_short = last_piece || end + 1 == bytes.size();
            if (cut_short) {
                out.torn = true;
                out.unterminated = false;
                out.whole_bytes = piece_start;
                return out;
            }
            return std::unexpected(StoreError::corrupt(number, op.error().message));
        }
        out.ops.push_back(std::move(*op));
        out.whole_bytes = last_piece ? bytes.size() : end + 1;
        out.unterminated = last_piece;
    }
    return out;
}

Result<LogFile> LogFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error("reading " + path.string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error("reading " + path.string(), err));
    }
    LogFile file;
    if (st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t mapped = (size + page - 1) / page * page;
        void* p = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_error("reading " + path.string(), err));
        }
        ::madvise(p, mapped, MADV_SEQUENTIAL);
        file.data_ = static_cast<const char*>(p);
        file.size_ = size;
        file.mapped_ = mapped;
        // The rest of the last page reads as zeros.
        file.readable_after_ = mapped - size;
    }
    ::close(fd);
    return file;
}

LogFile::LogFile(LogFile&& other) noexcept
    : data_(std::exchange(other.data_, "")),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      readable_after_(std::exchange(other.readable_after_, 0)) {}

LogFile::~LogFile() {
    if (mapped_ != 0) ::munmap(const_cast<char*>(data_), mapped_);
}

StoreResult<LogParse> parse_log_file(const LogFile& file) { return parse_log(file.bytes(), file.readable_after()); }

}  // namespace tarnwick::store
