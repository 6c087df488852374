#pragma once
// `instance.json` in the profile folder: which ports a running daemon uses,
// its pid and the relay its reflector reported, as a hint for other
// processes (the command line, the agent server, the tray) and for the next
// start. Compact JSON with keys in byte order and a line feed, replaced
// whole. Readers never fail: anything unreadable reads as not recorded.
//
// Synchronous, on the calling thread. The three writers read, change and
// write without a lock between them; the last rename wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// Writes {door?, pid, port, relay?, v: 2}, carrying door and relay over.
Result<std::filesystem::path> record_instance(const std::filesystem::path& folder, std::uint16_t port);
Result<void> record_door(const std::filesystem::path& folder, std::uint16_t door);
// Writes nothing when `relay` already holds this URL.
Result<void> record_relay(const std::filesystem::path& folder, std::string_view relay);

// `port` and `door` as their low 16 bits, `pid` as its low 32 bits, `relay`
// when it is text.
std::optional<std::uint16_t> read_instance(const std::filesystem::path& folder);
std::optional<std::uint32_t> instance_pid(const std::filesystem::path& folder);
std::optional<std::uint16_t> read_door(const std::filesystem::path& folder);
std::optional<std::string> read_relay(const std::filesystem::path& folder);

// The file's text as a JSON object, or none (the fuzz target's entry).
std::optional<json> parse_instance(std::string_view text);
// A recorded number's low bits, when it is an unsigned integer.
std::optional<std::uint64_t> recorded_number(const json& object, std::string_view key);

// The environment's port when it is "0".."65535" with at most one leading
// "+"; else the recorded port (`port`, or `door` for the door); else 0.
std::uint16_t port_for(const std::filesystem::path& folder, const std::optional<std::string>& env);
std::uint16_t door_port_for(const std::filesystem::path& folder, const std::optional<std::string>& env);
// The port of such a text, or none.
std::optional<std::uint16_t> port_text(std::string_view text);

}  // namespace tarnwick::daemon
