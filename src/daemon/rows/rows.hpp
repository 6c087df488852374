#pragma once
// Space rows: the one write path, members, settings and links, the views
// of a space's rows live or on disk, and frame stores. Other areas include
// this header only.

#include <set>
#include <string>

#include "daemon/rows/frame_stores.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/watcher.hpp"
