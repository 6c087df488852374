#pragma once
// Reading the bytes of a log file: the line splitting, the rule for a last
// line cut short, and where the file's whole lines end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "util/env.hpp"

namespace tarnwick::store {

struct LogParse {
    Ops ops;
    std::size_t whole_bytes = 0;  // where the bytes worth keeping end
    bool torn = false;            // a cut last line was dropped after whole_bytes
    bool unterminated = false;    // the last line read lacks its line feed
};

// `readable_after` bytes past the end of `bytes` may be read (the fast
// reader looks up to k_op_read_padding bytes past a line's end; lines too
// near the end are copied first).
StoreResult<LogParse> parse_log(std::string_view bytes, std::size_t readable_after);

// A log file mapped for reading (`Env::map_file`).
StoreResult<LogParse> parse_log_file(const MappedFile& file);

}  // namespace tarnwick::store
