#pragma once
// Frame catalogs: the person's list of catalog sources, the index document
// a URL source serves, reading one source into a `Catalog` (a folder listed
// afresh, a URL through a cache file of its own that stays fresh for a day),
// and the one HTTP fetch of the frames library, which installs use too.
//
// Pure values, plus synchronous file and network work that blocks and locks
// nothing; async callers run it on the blocking pool. Two reads of one
// source may both fetch and both write its cache file: each write replaces
// the file whole, and the last one stays.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::library {

// The source a profile starts with, while its vault holds no list.
inline constexpr std::string_view k_builtin_catalog = "https://frames.tarnwick.app/catalog.json";
// The setting that moves the built-in source elsewhere (tests point it at
// loopback so that nothing they run reaches the outside name).
inline constexpr const char* k_builtin_catalog_setting = "TARNWICK1_BUILTIN_CATALOG";

// What one catalog read may fetch, and for how long.
inline constexpr std::size_t k_index_cap = 4'194'304;
inline constexpr std::uint64_t k_index_secs = 10;
// An index read from the cache serves this long after its fetch.
inline constexpr std::uint64_t k_cache_fresh_secs = 86'400;
// A longer `icon_data` is dropped when an index is read.
inline constexpr std::size_t k_icon_data_max = 16'384;

// Whether a source text names a URL: "https://...", or plain http to the
// loopback address 127.0.0.1 with or without a port (for tests). Every
// other text is a folder's path.
bool is_catalog_url(std::string_view text);

// The built-in source: k_builtin_catalog_setting when it is set, not empty
// and passes is_catalog_url, else k_builtin_catalog. Read afresh each call.
std::string builtin_catalog();

// The person's catalog sources, in order, without repeats.
struct Catalogs {
    std::vector<std::string> sources;

    static Catalogs defaults();
    // A URL is taken as given; anything else must be the absolute path of
    // an existing folder. A source already listed changes nothing.
    Result<void> add(std::string_view text);
    void remove(std::string_view text);
};

struct Preview {
    std::string frame_type;
};

struct CatalogItem {
    std::string kind;
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string icon;
    std::string color;
    std::string icon_data;
    std::string modified_at;
    std::string app_version_min;
    std::optional<std::string> package_url;
    std::optional<std::string> package_sha256;
    std::optional<Preview> frame_preview;
    std::vector<std::string> opens;
    std::vector<std::string> opens_folders;
    // The frame folder of an item listed from a folder source; never read
    // from an index.
    std::optional<std::filesystem::path> folder;
};

struct Catalog {
    std::string catalog_id;
    std::string name;
    std::string about_url;
    std::vector<CatalogItem> items;
};

// The cache file of one URL source.
struct Cached {
    std::string url;
    std::uint64_t fetched_at = 0;  // seconds; 0 when no fetch succeeded
    std::string error;             // the last failed fetch's text
    json index;                    // the last good index as fetched, or null
};

// GETs `url` (the URL rule first) within `secs`, keeping the first `cap`
// bytes of the body and reading no further. A status of 400 or above fails.
Result<std::string> get(std::string_view url, std::size_t cap, std::uint64_t secs);

// Reads an index document: a key named twice or of the wrong JSON type
// refuses it whole, as does an item without `id`. Then an empty id becomes
// `source`, only items of kind "" or "frames" (any case) stay, and an
// `icon_data` over k_icon_data_max becomes empty.
Result<Catalog> parse_index(std::string_view source, std::string_view bytes);

// The frame folders directly in `folder` and in its `frames` subfolder.
Result<Catalog> folder_catalog(const std::filesystem::path& folder);

std::filesystem::path cache_path(const std::filesystem::path& profile, std::string_view source);
// None when the file is missing or is not a cache record.
std::optional<Cached> cache_read(const std::filesystem::path& profile, std::string_view source);
// The record as compact JSON (url, fetched_at, error, index), as one file
// replaced whole.
Result<void> cache_write(const std::filesystem::path& profile, const Cached& cached);
void cache_forget(const std::filesystem::path& profile, std::string_view source);
// The record's own parts: the file's text, and reading it back.
std::string cache_text(const Cached& cached);
std::optional<Cached> cache_parse(std::string_view text);

// One source's catalog: a folder listed; a URL from its cache while fresh
// (and `refresh` is false), else fetched, with the cache rewritten. A failed
// fetch records its error and answers the last good copy when there is one.
// `env` gives the wall clock.
Result<Catalog> cached_catalog(const std::filesystem::path& profile, std::string_view source, bool refresh,
                               Env& env = Env::system());

}  // namespace tarnwick::library
