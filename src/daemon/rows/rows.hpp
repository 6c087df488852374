#pragma once
// Space rows: the one write path, members, settings and links, the views
// of a space's rows live or on disk (read once per batch of the watcher),
// frame stores, the row watcher, file rows, table reconciliation, the
// owner's tables and a removed member's changes taken back. Other areas
// include this header only.

#include <set>
#include <string>

#include "daemon/rows/batch_reads.hpp"
#include "daemon/rows/file_rows.hpp"
#include "daemon/rows/frame_stores.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/owner_tables.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/table_reads.hpp"
#include "daemon/rows/tables.hpp"
#include "daemon/rows/take_back.hpp"
#include "daemon/rows/watcher.hpp"
