#include "store/log_reader.hpp"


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

StoreResult<LogParse> parse_log_file(const MappedFile& file) { return parse_log(file.bytes(), file.readable_after()); }

}  // namespace tarnwick::store
