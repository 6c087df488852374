#pragma once
// Reading the bytes of a log: the line splitting, the rule for a last line
// cut short, and where the file's whole lines end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "store/op.hpp"
#include "store/store.hpp"
#include "util/env.hpp"

namespace tarnwick::store {

struct LogShape {
    std::uint64_t whole_bytes = 0;  // where the bytes worth keeping end
    bool torn = false;              // a cut last line was dropped after whole_bytes
    bool unterminated = false;      // the last line read lacks its line feed
};

using TakeOp = std::function<void(const OpRef&)>;

// Hands each op of the log to `take`, in order; the op's views last only
// for the call. `readable_after` bytes past the end of `bytes` may be read
// (the fast reader looks up to k_op_read_padding bytes past a line's end;
// lines too near the end are copied first).
StoreResult<LogShape> parse_log(std::string_view bytes, std::size_t readable_after, const TakeOp& take);

// The same over a log file, read a few megabytes at a time: the file is
// never held whole, and a file that shrinks while it is read ends early
// rather than faulting.
StoreResult<LogShape> parse_log_file(Env& env, const std::filesystem::path& path, const TakeOp& take);

}  // namespace tarnwick::store
