#include "diag/trace.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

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

void add(Record r) {
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    g.records.push_back(std::move(r));
    while (g.records.size() > k_capacity) g.records.pop_front();
}

std::atomic<RelayTest> relay_test{nullptr};

}  // namespace

std::string id() {
    std::array<std::uint8_t, 4> bytes{};
    random_fill(bytes);
    return hex_encode(bytes);
}

void tell_relays(RelayTest test) { relay_test.store(test); }

std::string way_host(std::string_view way) {
    const std::size_t sep = way.find("://");
    std::string_view rest = sep == std::string_view::npos ? way : way.substr(sep + 3);
    return std::string(rest.substr(0, rest.find_first_of("/#")));
}

void hail(std::string_view trace_id, std::string_view way, std::string_view address, std::string_view word,
          std::uint64_t millis, std::string_view detail) {
    Record r;
    r.trace_id = trace_id;
    r.kind = "hail";
    r.host = way_host(way);
    if (way.starts_with("wt://")) {
        const RelayTest relay = relay_test.load();
        r.way = relay != nullptr && relay(r.host) ? "relay" : "direct";
        r.wire = "webtransport";
    } else {
        r.way = "envelope";
        r.wire = "http";
    }
    r.address = address;
    r.outcome = word;
    r.millis = millis;
    r.reason = utf8_prefix(detail, k_max_reason);
    r.article = "OPEN-7";
    add(std::move(r));
}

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
    add(std::move(r));
}

void access(std::string_view request_id, std::optional<std::string_view> way, std::optional<std::string_view> wire,
            std::optional<std::string_view> door_name, std::string_view address, std::string_view label,
            std::uint16_t status, std::uint64_t millis, std::string_view error) {
    Record r;
    r.trace_id = request_id;
    r.kind = "access";
    if (way) r.way = *way;
    if (wire) r.wire = *wire;
    if (door_name) r.door = *door_name;
    r.host = label;
    r.address = address;
    r.outcome = status < 400 ? "ready" : (status == 401 || status == 403) ? "refused" : "failed";
    r.millis = millis;
    r.reason = error;
    r.status = status;
    add(std::move(r));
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
