// File rows another device wrote, as the file step takes them: a row is
// taken only with a canonical path that travels as content and, for a
// put, a hash of 64 lower-case hexadecimal characters; the decision for any
// local state is one of the table's; and a door's view gives a name, a role
// and a tier only in their shapes. Input: key, a NUL, the value (which is
// also read as a view).

#include <cstring>

#include "daemon/sync/exchange_rules.hpp"
#include "fuzz_util.hpp"
#include "store/walk.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_file_rows {

using namespace tarnwick;
using namespace tarnwick::daemon::files;

TARNWICK_FUZZ_TARGET(file_rows) {
    if (size > 64 * 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const auto nul = text.find('\0');
    const std::string_view key = text.substr(0, nul);
    const std::string_view value = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

    if (const auto row = read_row(key, 1, value)) {
        fuzz::require(store::sync::ok_path(row->path) == row->path, "a row taken with a path not canonical");
        fuzz::require(store::sync::is_blob(row->path), "a row taken that names no file content");
        fuzz::require(row->del || hex64(row->h), "a put taken without its hash");
        fuzz::require(!row->del || row->h.empty(), "a deletion with a hash");
        for (const bool here : {false, true})
            for (const bool seen : {false, true}) {
                Local local;
                if (here) local.hash = std::string(value.substr(0, 64));
                if (seen) local.seen = store::sync::Seen{std::string(key.substr(0, 64)), 1, 1};
                const Act act = decide(*row, local);
                if (row->del)
                    fuzz::require(act == Act::forget || act == Act::remove || act == Act::conflict_out,
                                  "a deletion that does not delete");
                else
                    fuzz::require(act != Act::forget && act != Act::remove && act != Act::conflict_out,
                                  "a put that deletes");
            }
    }
    if (auto view = parse_json(value)) {
        (void)view_name(*view);
        (void)view_role(*view);
        const auto tier = tier_to_take(*view, space::Tier::members, false, std::nullopt);
        fuzz::require(!tier, "a member's door changed the tier");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_file_rows
