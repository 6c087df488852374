// A space's session, offer, host and door rows as other devices write them,
// one "key<TAB>value" a line, through the readers and the pure parts of the
// records signed for sessions hosted elsewhere. Of the person's rows only
// seated ones of the person stand, one per id, none started earlier than
// another that could stand; only accepted hosts of the session are listed
// and follow as bare devices; a multi-host print is one line that changes
// with the hosts.

#include <filesystem>
#include <string>

#include "daemon/published/session_records.hpp"
#include "daemon/reach/reach.hpp"
#include "fuzz_util.hpp"
#include "rows_input.hpp"
#include "rows/multihost.hpp"
#include "rows/row_readers.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz::target_session_records {

namespace {
constexpr std::size_t k_max_input = 64 * 1024;

std::uint64_t start_of(const space::SessionRow& row) { return row.since != 0 ? row.since : row.written; }

}  // namespace

TARNWICK_FUZZ_TARGET(session_records) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const store::Store rows = fuzz::rows_of(text, std::filesystem::temp_directory_path() / "fuzz_session_records");
    std::string user;
    const auto sessions = space::sessions_in(rows);
    const auto hosts = multihost::hosts_in(rows);
    const auto doors = space::doors_in(rows);
    // The person: whoever wrote the first session row, so that some rows stand.
    if (!sessions.empty()) user = sessions.front().by;

    const auto standing = daemon::person_sessions(sessions, user);
    for (const auto& [id, seated] : standing) {
        const space::SessionRow& row = *seated;
        fuzz::require(row.id == id && row.by == user && !row.seat.empty(), "a row stands that is not the person's");
        for (const auto& other : sessions)
            if (other.id == id && other.by == user && !other.seat.empty())
                fuzz::require(start_of(other) <= start_of(row), "a later row of the person was passed over");
    }
    for (const auto& other : sessions)
        if (other.by == user && !other.seat.empty())
            fuzz::require(standing.contains(other.id), "a seated row of the person stands for no id");

    const auto key = hail::CapabilityKey::generate();
    for (const auto& host : hosts) {
        const auto listed = daemon::accepted_hosts(hosts, host.session);
        for (const auto& name : listed) {
            const bool offered = std::ranges::any_of(
                hosts, [&](const auto& h) { return h.session == host.session && h.device == name && h.listed; });
            fuzz::require(offered, "a host is listed that was not accepted");
        }
        const auto further = daemon::further_executors(listed);
        fuzz::require(further.size() <= listed.size(), "more further executors than hosts");
        for (const auto& executor : further)
            fuzz::require(executor.priority == 0 && executor.direct_addrs.empty() && !executor.cert_hash &&
                              !executor.relay_url && !executor.envelope_base && !executor.device_pk.empty(),
                          "a further executor carries more than its device");
        for (const auto& [name, door] : doors) {
            if (!door.executor) continue;
            const auto facts = daemon::DoorFacts::of_executor(*door.executor);
            if (!facts) continue;
            const std::string print = daemon::hosted_fingerprint(space::Reach::open(), key, *facts, listed);
            fuzz::require(print == daemon::hosted_fingerprint(space::Reach::open(), key, *facts, listed),
                          "a print differs for the same record");
            auto more = listed;
            more.push_back(name);
            fuzz::require(print != daemon::hosted_fingerprint(space::Reach::open(), key, *facts, more),
                          "a print does not change with its hosts");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_session_records
