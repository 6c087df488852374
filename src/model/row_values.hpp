#pragma once
// The JSON values of a space's reserved rows: which frame sessions run
// where (`SessionRow`), how a device's door is reached (`DoorRow`), where
// sessions are seated (`SeatRow`), the space's capability keys sealed to
// each member (`CapRow`), the key of its published record (`RecordKey`),
// what a device allows (`AllowRow`), previews (`Preview`) and linked
// folders (`Link`).
//
// Values come from other devices, so every reader takes only its record's
// form: a JSON object (no other JSON value); keys in any order, unknown keys
// skipped, a key given twice refused (inside `CapRow`'s `keys` the later
// entry wins); a value of the wrong type, a negative, fractional or too wide
// number refused; null only where a field may be absent. Writers give
// compact JSON with the keys in declared order, leaving out what each
// record leaves out. Pure functions; no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "substrate/executor.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

// The value of a "session/<device name>/<id>" row.
struct SessionRow {
    std::string id;   // replaced by the key's session id when read from a row
    std::string by;   // replaced by the key's person when read from a row
    std::uint64_t since = 0;
    std::string frame;
    std::optional<std::string> path;
    std::optional<std::string> runtime;  // "static" or "frame"; written whenever `path` is
    std::optional<std::string> open;
    std::string name;
    std::string seat;
    std::string icon;
    std::string color;
    std::string type;  // "Static", "Web" or "Tandem"
    std::string description;
    std::string updated;
    // Never in the JSON: filled in from the row's key and op.
    std::string device;
    std::uint64_t written = 0;

    // The owner's view of joined spaces takes it as a value.
    ordered_json to_json() const;
    std::string to_text() const;
    static Result<SessionRow> parse(std::string_view text);
    bool operator==(const SessionRow&) const = default;
};

// How a device is on: one of the three words of its keeper entry.
inline constexpr std::string_view k_uptimes[] = {"always_on", "around", "intermittent"};

// The value of a "door/<device name>" row.
struct DoorRow {
    std::string url;  // required
    std::optional<hail::Executor> executor;
    std::uint64_t at = 0;                // seconds since the Unix epoch
    std::optional<std::string> uptime;   // one of k_uptimes; any other word refuses the value
    std::optional<bool> keeps;           // false: the device keeps its copy on demand only

    std::string to_text() const;
    static Result<DoorRow> parse(std::string_view text);
    bool operator==(const DoorRow&) const = default;

    // `to_text` split around the digits of `at`: the text is head, `at` in
    // decimal, tail. The executor's compact JSON may be handed in, made once
    // for many rows.
    struct Around {
        std::string head, tail;
    };
    Around text_around_at(std::optional<std::string_view> executor_text = std::nullopt) const;
    // The `at` of a stored text that is this row's text but for `at`; none
    // when the text differs anywhere else or `at` is not plain decimal.
    static std::optional<std::uint64_t> at_within(std::string_view stored, const Around& around);
};

// The value of a "seat/<seat name>" row.
struct SeatRow {
    std::string address;  // required
    std::string by;
    bool multi = false;

    std::string to_text() const;
    static Result<SeatRow> parse(std::string_view text);
    bool operator==(const SeatRow&) const = default;
};

// The value of the "settings/cap" row: the space's capability key of
// generation `n` sealed to each member's identity (unpadded base64url),
// under the associated data of `cap_row_aad(n)`.
struct CapRow {
    std::uint64_t n = 0;  // required
    std::map<std::string, std::string> keys;  // member DID -> sealed key

    std::string to_text() const;
    static Result<CapRow> parse(std::string_view text);
    bool operator==(const CapRow&) const = default;
};

// The value of the "publish/record" row: the key that seals the space's
// published record, in its fragment form.
struct RecordKey {
    std::string key;  // required
    std::uint32_t gen = 0;

    // The key itself, or none when `key` is not the unpadded base64url of
    // exactly 32 bytes. (Named apart from the field it reads.)
    std::optional<hail::CapabilityKey> capability_key() const;
    std::string to_text() const;
    static Result<RecordKey> parse(std::string_view text);
    bool operator==(const RecordKey&) const = default;
};

// The value of an "allow/<device name>" row; only the web client writes it.
struct AllowRow {
    bool remove = false;

    static Result<AllowRow> parse(std::string_view text);
    bool operator==(const AllowRow&) const = default;
};

// The value of a "settings/preview/<session id>" row.
struct Preview {
    std::string frame;
    bool fetched = false;
    std::uint64_t since = 0;    // seconds since the Unix epoch
    std::uint32_t minutes = 0;
    std::string by;

    std::string to_text() const;
    static Result<Preview> parse(std::string_view text);
    bool operator==(const Preview&) const = default;
};

// A folder connected into a space: the value of a "link/<name>" row.
struct Link {
    bool dir = false;
    std::uint64_t bytes = 0;
    // Never in the JSON: who wrote the row and the replica it came from.
    std::string linked_by;
    std::string origin;

    std::string to_text() const;
    static Result<Link> parse(std::string_view text);
    bool operator==(const Link&) const = default;
};

using Links = std::map<std::string, Link>;

}  // namespace tarnwick::space
