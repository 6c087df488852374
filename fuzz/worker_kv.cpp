// A worker's "kv" line, up to the step before any store: what it asks,
// which store its key reaches and under which prefix, the key a forwarded
// request may carry, an "add" amount. A table route names a table the door
// accepts and gives the sent key back as prefix and rest; only reserved and
// "~" keys reach the row log; a forwarded key passes the row-key rule, so
// its wire form is one word that reads back as the key.

#include "frames/worker_lines.hpp"
#include "fuzz_util.hpp"
#include "model/roles.hpp"
#include "store/shelf.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_worker_kv {

TARNWICK_FUZZ_TARGET(worker_kv) {
    using namespace tarnwick;
    using namespace tarnwick::arbiter;
    if (size > 64 * 1024) return -1;
    auto parsed = parse_json(fuzz::text_of(data, size));
    if (!parsed || !parsed->is_object()) return 0;
    const KvAsk ask = read_kv(*parsed);
    const KvRoute route = route_kv("s1", ask);
    fuzz::require(route.writes == (ask.op == "put" || ask.op == "del" || ask.op == "add"), "worker_kv: writes");
    if (route.table) {
        fuzz::require(door::table_path_ok(*route.table), "worker_kv: a table the door refuses");
        fuzz::require(ask.key == route.presented + route.rest || ask.key + "/" == route.presented,
                      "worker_kv: a table key that is not its prefix and rest");
    }
    if (std::holds_alternative<door::Shelf::Rows>(route.shelf.value))
        fuzz::require(route.rest == ask.key && (roles::is_reserved(ask.key) || ask.key.starts_with('~')),
                      "worker_kv: the row log reached by an ordinary key");
    if (forwardable(ask, route)) {
        const std::string wire = door::wire_key(route.presented + route.rest);
        fuzz::require(wire.find_first_of(" \n\r") == std::string::npos, "worker_kv: a forwarded key of two words");
        fuzz::require(door::unwire_key(wire) == route.presented + route.rest, "worker_kv: a wire key that reads back otherwise");
    }
    if (ask.value) (void)add_amount(*ask.value);
    return 0;
}

}  // namespace tarnwick::fuzz::target_worker_kv
