#include "store/log_reader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnwick::store {
namespace {

// Reads a log piece by piece (the bytes between line feeds) and keeps its
// shape. A piece that does not read is a cut write when the file ends right
// after it, or after it and one line feed; anywhere else it is damage.
class Lines {
public:
    explicit Lines(const TakeOp& take) : take_(take) {}

    // `ends_file` is asked only when the piece does not read.
    template <class EndsFile>
    StoreResult<bool> piece(std::string_view text, bool padded, std::uint64_t start, bool terminated,
                            EndsFile&& ends_file) {
        ++number_;
        if (text.empty()) return true;
        auto op = read_op_ref(text, padded);
        if (!op) {
            if (!terminated || ends_file()) {
                shape_.torn = true;
                shape_.unterminated = false;
                shape_.whole_bytes = start;
                return false;
            }
            return std::unexpected(StoreError::corrupt(number_, op.error().message));
        }
        take_(*op);
        shape_.whole_bytes = start + text.size() + (terminated ? 1 : 0);
        shape_.unterminated = !terminated;
        return true;
    }
    const LogShape& shape() const { return shape_; }

private:
    const TakeOp& take_;
    LogShape shape_;
    std::uint64_t number_ = 0;
};

constexpr std::size_t k_chunk = 4 << 20;

}  // namespace

StoreResult<LogShape> parse_log(std::string_view bytes, std::size_t readable_after, const TakeOp& take) {
    Lines lines(take);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        if (!terminated) end = bytes.size();
        const bool padded = bytes.size() - end + readable_after >= k_op_read_padding;
        const bool more = TRY(lines.piece(bytes.substr(start, end - start), padded, start, terminated,
                                          [&] { return end + 1 == bytes.size(); }));
        if (!more) break;
        start = end + 1;
    }
    return lines.shape();
}

StoreResult<LogShape> parse_log_file(Env& env, const std::filesystem::path& path, const TakeOp& take) {
    auto file = TRY(env.open_readable(path));
    // The bytes after the data stay readable for the fast reader. A log
    // smaller than a chunk gets a buffer of its size: a start that opens a
    // hundred small logs paid a chunk of zeroed memory for each.
    const auto info = env.info(path, Follow::links);
    const std::size_t room =
        info && info->size < k_chunk ? std::max<std::size_t>(static_cast<std::size_t>(info->size) + 1, 4096) : k_chunk;
    std::vector<char> buffer(room + k_op_read_padding);
    std::size_t have = 0;     // bytes read into the buffer
    std::uint64_t base = 0;   // the file offset of buffer[0]
    bool at_end = false;
    auto read_more = [&]() -> Result<bool> {
        if (at_end) return false;
        const std::size_t size = buffer.size() - k_op_read_padding;
        if (size - have < std::min(k_chunk, size) / 4) buffer.resize(size * 2 + k_op_read_padding);
        const std::size_t got =
            TRY(file->read_at(base + have, buffer.data() + have, buffer.size() - k_op_read_padding - have));
        have += got;
        at_end = got == 0;
        return got > 0;
    };
    Lines lines(take);
    std::size_t pos = 0;
    while (true) {
        const void* found = std::memchr(buffer.data() + pos, '\n', have - pos);
        if (!found) {
            // Keep the start of the line and read on.
            std::memmove(buffer.data(), buffer.data() + pos, have - pos);
            base += pos;
            have -= pos;
            pos = 0;
            if (TRY(read_more())) continue;
            if (have > 0) TRY(lines.piece(std::string_view(buffer.data(), have), true, base, false, [] { return true; }));
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        auto ends_file = [&]() -> bool {
            if (end + 1 < have) return false;
            auto more = read_more();
            return more && !*more;
        };
        const bool more =
            TRY(lines.piece(std::string_view(buffer.data() + pos, end - pos), true, base + pos, true, ends_file));
        if (!more) break;
        pos = end + 1;
    }
    return lines.shape();
}

}  // namespace tarnwick::store
