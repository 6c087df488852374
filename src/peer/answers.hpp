#pragma once
// Reading what another device's door answers to the verbs this device
// sends: the sign-in, the space's view, its current key, a seat and an op
// exchange. Each reader takes the body of a 200 reply; a body that is not
// JSON is an error, and a member that is absent or of another type reads as
// its empty value, except where a missing member would lose data (an op
// exchange's `high` and `ops`): there the whole answer is refused, so that
// nothing is merged from it. Door answers are hostile input: these are
// fuzzed. Pure functions; any thread, no locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer/hello.hpp"
#include "store/op.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::peer {

// HELLO: `token`, `delegation` (an object, re-written as compact JSON with
// its keys in byte order, then unpadded base64url), `card_at` (a whole
// number of at least 0) and `door` (a text).
Result<Hello> read_hello(std::string_view body);

// SPACE: the JSON value of the body, whatever it is.
Result<json> read_space(std::string_view body);

// KEY.CURRENT: none unless `key` is unpadded base64url of exactly 32 bytes;
// then the key and, in ascending order of their names, the seats whose
// value is such a text (others are skipped).
struct KeyCurrent {
    SecretArray<32> key;
    std::vector<std::pair<std::string, SecretArray<32>>> seats;
};
Result<std::optional<KeyCurrent>> read_key_current(std::string_view body);

// SEAT: the `address` when it is a non-empty text, else none.
Result<std::optional<std::string>> read_seat(std::string_view body);

// SYNC: an object whose `high` is a whole number of at least 0 and whose
// `ops`, when present, is a list of operations; `merged` 0, `want` empty,
// `marks` and `mark` none when absent or of another type.
struct SyncAnswer {
    std::uint64_t merged = 0;
    std::vector<store::Op> ops;
    std::uint64_t high = 0;
    std::vector<std::string> want;
    std::optional<std::map<std::string, std::string>> marks;
    std::optional<std::string> mark;
};
Result<SyncAnswer> read_sync(std::string_view body);

// SYNC.LEVEL: `level` true only when it is the JSON value true; `mark` the
// member when it is a text, else empty.
struct Level {
    bool level = false;
    std::string mark;
};
Result<Level> read_level(std::string_view body);

// A member that is a whole number of at least 0 that 64 bits hold.
std::optional<std::uint64_t> whole_of(const json& object, std::string_view name);

}  // namespace tarnwick::peer
