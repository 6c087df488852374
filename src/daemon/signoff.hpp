#pragma once
// The `signoff` child: when a daemon stops, the closed signs it has not
// published itself go to a short-lived child of the same program, which
// publishes them after the daemon has gone. `hand_off` is the daemon's end
// (it starts the child and writes one record per line to its input);
// `run` is the child's (the body of `tarnwick signoff`).
//
// `hand_off` blocks while it starts the child and writes its input, never
// for the child itself, which outlives the daemon. The child holds no
// profile state and never sees the vault key or the key passphrase.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::signoff {

inline constexpr std::chrono::seconds k_give_up{30};
inline constexpr std::size_t k_most_threads = 16;

// "<address> <payload in unpadded base64url>".
std::string line_of(const hail::SignedPacket& sign);
// A line that splits, decodes and verifies; none otherwise.
std::optional<hail::SignedPacket> read_line(std::string_view line);
// The records per thread: ceil(total / 16), at least 1.
std::size_t chunk_of(std::size_t total);

// Starts `<program> signoff [--relay URL]...` with its output in the log
// file and writes the signs to its input.
Result<void> hand_off(const std::filesystem::path& log, const std::vector<std::string>& relays,
                      const std::vector<hail::SignedPacket>& signs,
                      const std::optional<std::filesystem::path>& program);

// Reads the records from `in`, pushes them to the relays (at most 16
// threads) and prints "signoff: <n> of <total> closed sign(s) reached a
// relay" to `out`. After `give_up` it prints "signoff: gave up after <s>s"
// and calls `end` (the command ends the process there with status 0).
void run(const std::vector<std::string>& relays, std::istream& in, std::ostream& out,
         std::chrono::seconds give_up = k_give_up, std::function<void()> end = {});

}  // namespace tarnwick::signoff
