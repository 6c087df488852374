#pragma once
// What travels between two homes for a chat, read and written apart from
// any store: the body of CHAT.PUT (one op a line), the answer CHAT.SYNC
// gives (device, high, ops) and the filter that keeps only the rows whose
// author is the one who sent them. Both bodies come from another person's
// program, so they are read here and nowhere else.
//
// Pure functions of their arguments: no state, no locks, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/op.hpp"
#include "util/result.hpp"

namespace tarnwick::chats {

// Rows that are said to the live pages and never stored: presence, and
// pushes under any key.
inline constexpr std::string_view k_here_row = "~here";
inline constexpr std::string_view k_push_suffix = "/~push";
bool transient(std::string_view key);

// Whether the row's author (by the chat table's rules) is exactly that
// address.
bool authored_by(std::string_view key, std::string_view address);

// A CHAT.PUT body split: ops that are only said (in body order) and ops
// to store (in body order, authored by `sender` alone; the rest dropped).
struct PutBody {
    std::vector<store::Op> transient;
    std::vector<store::Op> stored;
};
// Lines that are empty or do not read as an op are skipped.
PutBody read_put(std::string_view body, std::string_view sender);

// A CHAT.SYNC answer as the asker reads it. `device` is set only when it is
// a text; `high` is 0 unless an unsigned integer; `ops` is empty when the
// member is no array or any element is no op.
struct SyncAnswer {
    std::optional<std::string> device;
    std::uint64_t high = 0;
    std::vector<store::Op> ops;
};
// "their answer is not JSON" for a body that is no JSON object.
Result<SyncAnswer> read_sync(std::string_view body);

// The CHAT.SYNC answer a home gives from its ops above a mark: the device
// first, then high, then the ops authored by `me`, at most `bound` bytes of
// them (one always goes). When the bound cuts it short, high is the seq of
// the last op looked at, so the asker goes on from there; else `last`.
inline constexpr std::size_t k_answer_bytes = 16 * 1024 * 1024;
std::string sync_answer(std::string_view device, std::span<const store::OpRef> above, std::uint64_t last,
                        std::string_view me, std::size_t bound = k_answer_bytes);
// The answer of a home that holds no such chat.
inline constexpr std::string_view k_no_chat_answer = R"({"high":0,"ops":[]})";

// Push bodies: each line one op, each body at most `bound` bytes (an op
// longer than that goes alone), with the seq of its last op.
struct PushBatch {
    std::string body;
    std::uint64_t last = 0;
};
inline constexpr std::size_t k_push_bytes = 4 * 1024 * 1024;
std::vector<PushBatch> push_batches(std::span<const store::OpRef> ops, std::size_t bound = k_push_bytes);

}  // namespace tarnwick::chats
