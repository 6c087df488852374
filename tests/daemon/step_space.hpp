#pragma once
// The file step's input for a space folder in the file step's tests: the
// folder's `_files` shelf opened (made when missing), rows written as this
// device "did:dht:me" with the mark "mk", sending allowed and no limit to
// what it fetches; and the value of a file row for some bytes.

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>

#include "daemon/sync/file_step.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing {

inline Result<daemon::files::StepIn> step_in(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "_meta" / "tables");
    auto opened = TRY(store::Store::open(folder / "_meta" / "tables" / "_files.table.jsonl", "me"));
    daemon::files::StepIn in;
    in.folder = folder;
    in.filing_turn = std::make_shared<AsyncMutex>();
    in.files = std::make_shared<daemon::RowStore>(std::move(opened));
    in.person = "did:dht:me";
    in.label = "mk";
    in.may_send = true;
    in.allowance = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
    in.fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
    return in;
}

inline std::string put_value(std::string_view bytes) {
    return store::sync::FileOp{blake3_hex(as_bytes(bytes)), bytes.size(), false, false}.to_text();
}

}  // namespace tarnwick::testing
