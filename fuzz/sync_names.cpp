// Names another device may send in file rows and file paths, as this
// device's sync takes them: a path is taken exactly when the rules give no
// reason against it, and a taken one holds no control character, travels
// as content only as a canonical path, and gets a temporary name beside
// it that is hidden from the walks and under the file system's limit. A
// refused one is kept by exactly one source of refusals, said once, and
// its log line shows no control character. Input: the path.

#include <string>

#include "daemon/sync/exchange_rules.hpp"
#include "fuzz_util.hpp"
#include "model/space_paths.hpp"
#include "store/walk.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_sync_names {

using namespace tarnwick;
namespace ss = tarnwick::store::sync;

TARNWICK_FUZZ_TARGET(sync_names) {
    if (size > 4096) return -1;
    const std::string path(fuzz::text_of(data, size));
    const auto why = ss::not_synced(path);
    const auto ok = ss::ok_path(path);
    fuzz::require(ok.has_value() != why.has_value(), "ok_path and not_synced disagree");
    fuzz::require(!why || !why->empty(), "a refusal without a reason");

    const std::string put = ss::FileOp{std::string(64, 'a'), 1, false, false}.to_text();
    const auto row = daemon::files::read_row(path, 1, put);
    if (row) fuzz::require(ok && *ok == row->path, "a row taken with a refused path");

    if (ok) {
        fuzz::require(*ok == path, "an accepted path changed");
        fuzz::require(!holds_control(path), "a control character accepted");
        // (A row key is UTF-8; bytes that are not come back repaired.)
        const auto safe = space::safe_path(path);
        fuzz::require(safe && (!utf8_valid(path) || space::wire_path(*safe) == path),
                      "an accepted path is not its own safe form");
        const std::string last = path.substr(path.rfind('/') + 1);
        const std::string temporary = short_name(".", last, ".18446744073709551615.syncing");
        fuzz::require(temporary.size() <= k_name_max, "a temporary name past the limit");
        fuzz::require(ss::walk_skips(temporary), "a temporary name the walks take");
        fuzz::require(!utf8_valid(last) || utf8_valid(temporary), "a temporary name cut inside a character");
    } else {
        ss::State state;
        const ss::Refusals found{{path, std::string(*why)}};
        const auto by_walk = ss::take_refusals(state, found, ss::RefusedBy::walk);
        const auto by_rows = ss::take_refusals(state, found, ss::RefusedBy::rows);
        fuzz::require(by_walk.size() + by_rows.size() == 1, "a refusal kept by no source or by both");
        fuzz::require(ss::take_refusals(state, found, ss::RefusedBy::walk).empty() &&
                          ss::take_refusals(state, found, ss::RefusedBy::rows).empty(),
                      "a refusal said twice");
        fuzz::require(state.refused.size() == 1, "a refusal not kept");
        fuzz::require(!holds_control(ss::refusal_line(path, *why)), "a log line with a control character");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_sync_names
