/*
 * Keeps a small JSON object in the profile folder that tells other processes and the next start
 * which ports, pid and relay were in use. The readers go through read_object, then pick one field
 * and check its type, so a missing file, broken JSON and a wrong type all come back as none. The
 * writers build or change an object in memory and replace the whole file through write_object. The
 * port choosers put a valid environment text before the recorded number and end at 0.
 */
#include "daemon/instance_file.hpp"

#include <unistd.h>

#include "util/files.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

fs::path instance_path(const fs::path& folder) { return folder / "instance.json"; }

std::optional<json> read_object(const fs::path& folder) {
    const auto text = read_file(instance_path(folder));
    if (!text) return std::nullopt;
    return parse_instance(*text);
}

Result<void> write_object(const fs::path& folder, const json& object) {
    // nlohmann's json keeps keys sorted, so the compact form has them in byte order.
    return write_whole(instance_path(folder), to_compact(object) + "\n");
}

}  // namespace

std::optional<json> parse_instance(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::optional<std::uint64_t> recorded_number(const json& object, std::string_view key) {
    const auto it = object.find(key);
    // A negative number, a fraction or a number in quotes fails this test and reads as not
    // recorded.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::uint16_t> read_instance(const fs::path& folder) {
    const auto object = read_object(folder);
    if (!object) return std::nullopt;
    const auto port = recorded_number(*object, "port");
    if (!port) return std::nullopt;
    // Only the low 16 bits are kept: a recorded 65616 reads as 80.
    return static_cast<std::uint16_t>(*port & 0xffff);
}

std::optional<std::uint32_t> instance_pid(const fs::path& folder) {
    const auto object = read_object(folder);
    if (!object) return std::nullopt;
    const auto pid = recorded_number(*object, "pid");
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid & 0xffff'ffff);
}

std::optional<std::uint16_t> read_door(const fs::path& folder) {
    const auto object = read_object(folder);
    if (!object) return std::nullopt;
    const auto door = recorded_number(*object, "door");
    // A number past 65535 names no port: it is not wrapped into one.
    if (!door || *door > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(*door);
}

std::optional<std::string> read_relay(const fs::path& folder) {
    const auto object = read_object(folder);
    if (!object) return std::nullopt;
    const auto it = object->find("relay");
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Starts from an empty object, so the earlier run's port and pid, and any field not named here, do
// not survive.
Result<fs::path> record_instance(const fs::path& folder, std::uint16_t port) {
    json object = json::object();
    object["port"] = port;
    object["pid"] = static_cast<std::uint32_t>(::getpid());
    object["v"] = 2;
    // Door and relay must be read before write_object replaces the file they come from.
    if (const auto door = read_door(folder)) object["door"] = *door;
    if (auto relay = read_relay(folder)) object["relay"] = std::move(*relay);
    TRY(write_object(folder, object));
    return instance_path(folder);
}

Result<void> record_door(const fs::path& folder, std::uint16_t door) {
    // With no readable object to start from, the new file holds the door alone; otherwise the
    // other fields stay as they were.
    json object = read_object(folder).value_or(json::object());
    object["door"] = door;
    return write_object(folder, object);
}

Result<void> record_relay(const fs::path& folder, std::string_view relay) {
    json object = read_object(folder).value_or(json::object());
    const auto it = object.find("relay");
    // An equal relay returns before the write, so repeated reports of the same one leave the file
    // untouched.
    if (it != object.end() && it->is_string() && it->get<std::string>() == relay) return {};
    object["relay"] = std::string(relay);
    return write_object(folder, object);
}

std::optional<std::uint16_t> port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // The sign is already gone, so "+65535" passes. Five digits reach at most 99999, which keeps
    // the sum below from overflowing; leading zeros count, so "00080" gives 80 and "000080" none.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65'535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::uint16_t port_for(const fs::path& folder, const std::optional<std::string>& env) {
    // A text that is no port falls through to the recorded number, but "0" is a valid port and is
    // returned as it is.
    if (env)
        if (const auto port = port_text(*env)) return *port;
    return read_instance(folder).value_or(0);
}

std::uint16_t door_port_for(const fs::path& folder, const std::optional<std::string>& env) {
    if (env)
        if (const auto port = port_text(*env)) return *port;
    return read_door(folder).value_or(0);
}

}  // namespace tarnwick::daemon
