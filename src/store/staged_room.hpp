#pragma once
// What other devices leave staged in a space: every writer's uploads in a
// folder of their own under the staging folder, so that the bytes one
// writer holds staged are counted and bounded, and the sweep that removes
// staging files nobody touched for a day (an upload broken off and never
// resumed, or a download this device gave up).
//
// Blocking on the file system through the Env, on the caller's thread (the
// door's pool, the sync tick, the start). Nothing is locked: a part being
// appended while the sweep runs was touched just now, so the sweep leaves
// it; a stamp or a count that races a removal reads as nothing staged.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::store::sync {

// The most bytes one writer may hold staged in one space at once. An upload
// stages its whole file before it is placed (files above 4 MiB come in 4 MiB
// parts), and the file step sends up to 64 files at once, so the bound is
// what a writer's large files in flight need: any one file up to 64 GiB, or
// 64 sends of 1 GiB side by side. A writer may put that much in the space as
// placed files anyway; the bound keeps abandoned uploads from adding to it
// without end. An upload that completes frees its share.
inline constexpr std::uint64_t k_staged_per_writer = 64ull << 30;

// A staging file untouched for this long is removed by the sweep.
inline constexpr std::uint64_t k_staged_keep_ms = 24ull * 60 * 60 * 1000;

// `<space>/_meta/sync/parts/w-<32 hexadecimal characters of the writer's
// BLAKE3>/<name>`, the name a staged file's (`staged_name_ok`). Creates
// nothing.
Result<std::filesystem::path> writer_staging(const std::filesystem::path& space_folder, std::string_view writer,
                                             std::string_view name);

// The bytes the writer holds staged in the space, its staged files' sizes
// summed (the records beside them aside).
std::uint64_t staged_by(const std::filesystem::path& space_folder, std::string_view writer,
                        Env& env = Env::system());

// Whether an upload of `n` bytes whose staging file holds `has` may go on
// while its writer holds `held` staged in all (that file included).
bool staging_fits(std::uint64_t held, std::uint64_t has, std::uint64_t n,
                  std::uint64_t bound = k_staged_per_writer);

// Marks a staging file touched now, by the Env's clock.
void touch_staged(const std::filesystem::path& staged, Env& env = Env::system());

// Removes the space's staging files last touched `k_staged_keep_ms` or
// longer before the Env's now, the records of what they held, and the
// writer folders left empty; the number of staging files removed. What cannot be read or removed is left.
std::size_t sweep_staging(const std::filesystem::path& space_folder, Env& env = Env::system());

}  // namespace tarnwick::store::sync
