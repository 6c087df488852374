#pragma once
// A space's tables brought in line with the table rows of its `_files`
// table after an exchange with another door: a table found on disk without
// a row gets one, a table named by a newer row but missing here is opened,
// a table removed elsewhere is removed here unless it holds writes the
// removal did not see, and a large table this device keeps only on demand
// is let go once others have taken all of it. The sync state's `applied`
// marks remember, per table log, the hlc of the last table row acted on.
//
// Any thread; blocking (the disk). Runs inside the exchange of one space;
// a table's store is locked only inside one step, never across names, and
// the sync state is written only under its state lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/rows/file_rows.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

struct Reconciled {
    std::vector<std::string> tables;  // on disk after the call, in byte order
    std::size_t logged = 0;           // tables logged, whether or not a row was written
};
// Reconciles the space's tables. A table whose store cannot be read while
// its removal is weighed is kept and left out of `tables` for this run; the
// next run weighs it again. `hold`, `log_table` and saving the state end
// the call with their error (what was done for earlier names stays).
Result<Reconciled> reconcile_tables(Daemon& d, std::string_view address, const std::filesystem::path& folder);

// Removes this device's copy of a large table once every operation of it
// is taken by others; whether it did. No store here: no.
bool let_large_go(Daemon& d, std::string_view address, const std::filesystem::path& folder, const door::Shelf& shelf);

enum class Outlives { yes, no, unread };
// Whether the table holds writes that a removal at `removal` (an hlc) did
// not see: a newer operation, or one no other device has taken (then its
// peers' marks are cleared so that the whole table is offered again). An
// empty log: no. A store that cannot be read: unread.
Outlives table_outlives_delete(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                               const door::Shelf& shelf, std::uint64_t removal);

}  // namespace tarnwick::daemon
