#pragma once
// One operation of an op log: a write that sets a key to a text value or
// deletes it, stamped with its clock and origin and, where the writer signs,
// a signature. The same JSON form serves as a log line, as an element of op
// lists exchanged between devices and as what pages are shown.
//
// Two forms: `Op` owns its texts (an op being built, an incoming batch, what
// a write returns); `OpRef` views texts that live elsewhere (an open store's
// memory, an `Op`, a line being read). Everything that reads an op's fields
// works on `OpRef`; an `Op` converts to one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::store {

// The tag that starts the bytes a writer signs.
inline constexpr std::string_view k_op_sign_tag = "hail/op/v1";

struct OpRef {
    std::uint64_t seq = 0;
    std::uint64_t hlc = 0;
    std::string_view writer;
    std::string_view key;
    std::optional<std::string_view> value;  // none: the op deletes the key
    std::string_view by;                    // the replica that first appended it
    std::uint64_t oseq = 0;                 // its seq in that replica's log
    std::optional<std::string_view> sig;
    std::optional<std::string_view> dlg;
    // Members met on reading that the op does not name, as they are written
    // after the named ones: `,"<name>":<JSON text as it came>` for each, in
    // ascending byte order of the names.
    std::string_view extra;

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
    // The JSON text of one extra member, as it came.
    std::optional<std::string_view> extra_member(std::string_view name) const;

    bool operator==(const OpRef&) const = default;
};

struct Op {
    std::uint64_t seq = 0;
    std::uint64_t hlc = 0;
    std::string writer;
    std::string key;
    std::optional<std::string> value;
    std::string by;
    std::uint64_t oseq = 0;
    std::optional<std::string> sig;
    std::optional<std::string> dlg;
    std::string extra;  // as `OpRef::extra`

    Op() = default;
    explicit Op(const OpRef& ref);

    OpRef ref() const;
    operator OpRef() const { return ref(); }

    bool is_deletion() const { return !value.has_value(); }
    std::string signed_bytes(std::string_view scope) const { return ref().signed_bytes(scope); }
    bool verify_with(std::string_view scope, const hail::PublicKey& key) const { return ref().verify_with(scope, key); }
    std::optional<hail::PublicKey> vouched_device(std::string_view person) const {
        return ref().vouched_device(person);
    }
    bool verify(std::string_view scope) const { return ref().verify(scope); }
    std::string to_json_text() const { return ref().to_json_text(); }
    void append_json_text(std::string& out) const { ref().append_json_text(out); }
    json to_json() const { return ref().to_json(); }
    std::optional<std::string_view> extra_member(std::string_view name) const { return ref().extra_member(name); }
    // Sets an extra member to a JSON text (replacing one of the same name);
    // a name the op's own fields use is ignored, since the line would then
    // name it twice.
    void set_extra(std::string_view name, std::string_view json_text);

    bool operator==(const Op& other) const { return ref() == other.ref(); }
};

// The extra members of a rendered `extra` text, as (name, JSON text) pairs.
std::vector<std::pair<std::string, std::string_view>> extra_members(std::string_view extra);

// The winner order: (hlc, by, oseq), by compared as unsigned bytes.
int compare_winner(const OpRef& a, const OpRef& b);
// The same, read from the ops in place: a sort of a large batch spent a
// sixth of its merge making a view of both ops at each comparison.
int compare_winner(const Op& a, const Op& b);
inline bool wins_over(const OpRef& candidate, const OpRef& holder) { return compare_winner(candidate, holder) > 0; }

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
// nlohmann. The fast one serves everything; the other is its reference in
// the tests and fuzz targets.
enum class OpReader { fast, portable };
std::expected<Op, OpReadError> read_op_with(OpReader reader, std::string_view text);
std::expected<std::vector<Op>, OpReadError> read_op_list_with(OpReader reader, std::string_view text);

// Reads one op without copying its texts: the views point into `text` and
// into the reader's memory for this thread, valid until its next call on
// this thread.
std::expected<OpRef, OpReadError> read_op_ref(std::string_view text, bool padded);

// Appends `text` as a JSON string in the compact form (minimal escapes,
// non-ASCII bytes raw).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick::store
