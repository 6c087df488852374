#include "diag/trace.hpp"

#include <deque>
#include <mutex>

namespace tarnwick::trace {
namespace {

struct Ring {
    std::mutex mutex;
    std::deque<Record> records;
};

Ring& ring() {
    static Ring r;
    return r;
}

}  // namespace

std::string host_of(std::string_view url) {
    const std::size_t sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

void refresh(std::string_view trace_id, std::optional<std::string_view> relay_url, std::string_view address,
             std::string_view outcome, std::uint64_t millis, std::string_view reason) {
    Record r;
    r.trace_id = trace_id;
    r.kind = "refresh";
    r.way = "relay";
    r.wire = "http";
    if (relay_url) r.host = host_of(*relay_url);
    r.address = address;
    r.outcome = outcome;
    r.millis = millis;
    r.reason = reason;
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    g.records.push_back(std::move(r));
    while (g.records.size() > k_capacity) g.records.pop_front();
}

std::vector<Record> snapshot() {
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    return {g.records.begin(), g.records.end()};
}

void clear() {
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    g.records.clear();
}

}  // namespace tarnwick::trace
