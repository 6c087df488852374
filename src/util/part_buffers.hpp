#pragma once
// Buffers of a file part's size, kept for the next part. A large file moves
// in parts of 4 MiB, and each part passes through a few buffers of that size
// (the part read at the sender, the body the transport holds until it is
// acknowledged, the door's joined request, a part read for a reply). The
// program maps blocks of a MiB or more apart and unmaps them when freed
// (daemon/memory.hpp), so a buffer made fresh for every part is faulted in
// page by page each time: that cost half the speed of a large file. Kept
// here, a buffer's pages stay resident between parts; nothing is kept
// once the transfers stop (`let_go_idle`, from the daemon's give-back loop),
// so an idle program holds none of them.
//
// Any thread; one mutex, held only to move a buffer in or out.

#include <cstddef>
#include <string>

#include "util/bytes.hpp"

namespace tarnwick::parts {

// Buffers with a capacity in [k_kept_from, k_kept_upto] are kept: a part and
// the head or joined request around it, not a batch of rows.
inline constexpr std::size_t k_kept_from = 1024 * 1024;
inline constexpr std::size_t k_kept_upto = 8 * 1024 * 1024 + 64 * 1024;
// At most this many of each kind (bytes, text) are kept at once.
inline constexpr std::size_t k_kept_most = 4;

// An empty buffer with room for at least `capacity` bytes: a kept one when
// one is large enough, else a new one.
Bytes take_bytes(std::size_t capacity);
std::string take_text(std::size_t capacity);

// Keeps the buffer when its capacity is in range and there is room; lets
// it go otherwise. The buffer is left empty either way.
void give(Bytes&& buffer);
void give(std::string&& buffer);

// Lets go of every kept buffer when none was taken since the last call:
// the transfers stopped. Gives the bytes let go.
std::size_t let_go_idle();

// The bytes kept now.
std::size_t kept_bytes();

}  // namespace tarnwick::parts
