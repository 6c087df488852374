#pragma once
// An executor: one way to reach a device's door behind a published address,
// written as one line of a space record or as a JSON object.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/record_error.hpp"
#include "util/json_fwd.hpp"
#include "util/reflector_hosts.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

struct Executor {
    std::string device_pk;
    std::optional<std::string> relay_url;
    std::vector<std::string> direct_addrs;
    std::optional<std::string> cert_hash;
    std::uint8_t priority = 0;
    std::optional<std::string> envelope_base;

    std::string to_line() const;
    static RecordResult<Executor> from_line(std::string_view line);

    // The reflector URL, or none. Only http and https URLs are given out.
    std::optional<std::string> relay_endpoint() const;
    // The sealed envelope's URL for an address, or none. Only http and https
    // bases are given out.
    std::optional<std::string> envelope_endpoint(std::string_view address) const;

    ordered_json to_json() const;
    static Result<Executor> from_json(const json& value);
    // JSON null reads as none.
    static Result<std::optional<Executor>> from_json_optional(const json& value);
    // Parses the text strictly, so a member given twice is refused.
    static Result<Executor> from_json_text(std::string_view text);

    bool operator==(const Executor&) const = default;
};

}  // namespace tarnwick::hail
