#pragma once
// Installing one catalog item as a frame folder: a folder item is copied,
// any other item's package (a gzip-compressed tar archive) is downloaded,
// its SHA-256 compared with the catalog's, unpacked, and taken as a frame
// only when its manifest loads and the consent covers what it asks. The new
// folder is built in a hidden staging folder of the profile and swapped in
// by renames, so the old copy stays whole until the new one is ready.
//
// Synchronous; blocks on the network and the disk and takes no lock. Two
// installs to one destination at once share a staging name: callers keep
// them apart.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "frames/catalogs.hpp"
#include "frames/consent.hpp"
#include "util/result.hpp"

namespace tarnwick::library {

// What one package download may take, and for how long.
inline constexpr std::size_t k_package_cap = 33'554'432;
inline constexpr std::uint64_t k_package_secs = 60;
// The most the sizes recorded in a package's headers may add up to.
inline constexpr std::uint64_t k_unpack_budget = 268'435'456;
// The most entries one package may hold: a headers-only archive costs no
// budget, and its entries must end somewhere.
inline constexpr std::size_t k_package_entries_max = 20'000;
// Permission bits a package may leave on what it unpacks: never writable by
// the group or others, never set-id or sticky.
inline constexpr unsigned k_package_mode_mask = 0755;

// The hidden folder of the profile where installs build and swap frames.
std::filesystem::path staging_root(const std::filesystem::path& profile);

// A refusal of consent, or any other failure.
using InstallFailure = std::variant<Error, NeedsConsent>;
using InstallResult = std::expected<std::filesystem::path, InstallFailure>;

// Installs `item` at `destination`, staging under `staging_root(profile)`.
// Answers the destination. On any failure the destination is as it was and
// the staging folder is gone.
InstallResult install(const CatalogItem& item, const std::filesystem::path& destination, const Consent& consent,
                      const std::filesystem::path& profile);

// Unpacks a package into the existing `folder`: regular files and folders
// only, paths kept below the folder, recorded sizes within k_unpack_budget.
// What was written before a failure stays; the caller removes the folder.
Result<void> unpack_plain(std::string_view bytes, const std::filesystem::path& folder);

}  // namespace tarnwick::library
