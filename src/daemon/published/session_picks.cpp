// The pure parts of the records of sessions hosted elsewhere: which of the
// person's rows stand, which hosts are listed, and the multi-host print.

#include <utility>

#include "daemon/published/session_records.hpp"
#include "daemon/reach/reach.hpp"
#include "model/row_keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

std::uint64_t row_stamp(const space::SessionRow& row) { return row.since != 0 ? row.since : row.written; }

// The order of the texts counts: the same entries in another order give another text. An empty
// list becomes "-", so its place in the print is not left blank: none gives "-", and a then b
// gives "a,b".
std::string listed_text(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ',';
        out += text;
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::map<std::string, const space::SessionRow*> person_sessions(const std::vector<space::SessionRow>& rows,
                                                                std::string_view user) {
    std::map<std::string, const space::SessionRow*> out;
    for (const space::SessionRow& row : rows) {
        // A row without a seat is passed over before starts are compared, so a later unseated row
        // cannot displace an earlier seated one.
        if (row.by != user || row.seat.empty()) continue;
        const auto kept = out.find(row.id);
        // The comparison is strict, so a tie keeps the row met first: starts of 5, 9 and 9 leave
        // the second row.
        if (kept == out.end())
            out.emplace(row.id, &row);
        else if (row_stamp(row) > row_stamp(*kept->second))
            kept->second = &row;
    }
    return out;
}

std::vector<std::string> accepted_hosts(const std::vector<multihost::Host>& hosts, std::string_view session) {
    std::vector<std::string> out;
    for (const multihost::Host& host : hosts)
        if (host.session == session && host.listed) out.push_back(host.device);
    return out;
}

std::vector<hail::Executor> further_executors(const std::vector<std::string>& hosts) {
    std::vector<hail::Executor> out;
    for (const std::string& name : hosts) {
        // A name that does not split into user and device is skipped, so the answer can be shorter
        // than the input.
        const auto parts = space::device_parts(name);
        if (!parts) continue;
        hail::Executor executor;
        executor.device_pk = std::string(parts->second);
        executor.priority = 0;
        out.push_back(std::move(executor));
    }
    return out;
}

std::string hosted_fingerprint(const space::Reach& reach, const hail::CapabilityKey& record_key,
                               const DoorFacts& facts, const std::vector<std::string>& hosts) {
    // The record key stands here in hex, so this text is as secret as the key and does not belong
    // in a log or a message.
    return reach.row() + " " + hex_encode(record_key.bytes().view()) + " " + hex_encode(facts.cert_hash) + " " +
           listed_text(facts.direct_addrs) + " " + facts.relay_url.value_or("-") + " " + listed_text(hosts);
}

}  // namespace tarnwick::daemon
