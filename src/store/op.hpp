#pragma once
// One operation of an op log: a write that sets a key to a text value or
// deletes it, stamped with its clock and origin and, where the writer signs,
// a signature. The same JSON form serves as a log line, as an element of op
// lists exchanged between devices and as what pages are shown.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::store {

// The tag that starts the bytes a writer signs.
inline constexpr std::string_view k_op_sign_tag = "hail/op/v1";

struct Op {
    std::uint64_t seq = 0;
    std::uint64_t hlc = 0;
    std::string writer;
    std::string key;
    std::optional<std::string> value;  // none: the op deletes the key
    std::string by;                    // the replica that first appended it
    std::uint64_t oseq = 0;            // its seq in that replica's log
    std::optional<std::string> sig;
    std::optional<std::string> dlg;
    // Members met on reading that the op does not name; written back after
    // the named ones in ascending byte order of their names.
    std::map<std::string, json> extra;

    bool is_deletion() const { return !value.has_value(); }

    // The bytes a writer signs for a scope (tag, scope, writer, key, hlc and
    // the value, one per line, no newline at the end).
    std::string signed_bytes(std::string_view scope) const;
    bool verify_with(std::string_view scope, const hail::PublicKey& key) const;
    // The device key that `dlg` vouches for as a device of the person
    // ("did:dht:<address>") at the op's own time.
    std::optional<hail::PublicKey> vouched_device(std::string_view person) const;
    // Signed for the scope by the writer's own key, or by one of the
    // writer's devices under `dlg`.
    bool verify(std::string_view scope) const;

    // The compact JSON text of the op (no trailing newline).
    std::string to_json_text() const;
    void append_json_text(std::string& out) const;
    // As a generic JSON value (members sorted by name), for frames' backends.
    json to_json() const;

    bool operator==(const Op&) const = default;
};

// The winner order: (hlc, by, oseq), by compared as unsigned bytes.
int compare_winner(const Op& a, const Op& b);
inline bool wins_over(const Op& candidate, const Op& holder) { return compare_winner(candidate, holder) > 0; }

// Reading the JSON form. Errors carry the reader's message ("missing field
// `seq`", "duplicate field `value`", "invalid type: ..., expected struct Op").
struct OpReadError {
    std::string message;
    bool operator==(const OpReadError&) const = default;
};

// Reads one op from the bytes of one JSON document (white space around it is
// accepted). `text` must be followed by at least `k_op_read_padding`
// readable bytes when `padded` is true; otherwise it is copied first.
inline constexpr std::size_t k_op_read_padding = 64;
std::expected<Op, OpReadError> read_op(std::string_view text, bool padded = false);
// The same rules over an already parsed value.
std::expected<Op, OpReadError> op_from_json(const json& value);

// An op list as exchanged between devices: a JSON array of ops, each read
// by the rules above; the first bad element fails the list.
std::expected<std::vector<Op>, OpReadError> read_op_list(std::string_view text);

// Two readers with the same rules: the fast one (simdjson) and one over
// nlohmann, for builds that cannot link the fast one.
enum class OpReader { fast, portable };
std::expected<Op, OpReadError> read_op_with(OpReader reader, std::string_view text);
std::expected<std::vector<Op>, OpReadError> read_op_list_with(OpReader reader, std::string_view text);

// Appends `text` as a JSON string in the compact form (minimal escapes,
// non-ASCII bytes raw).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick::store
