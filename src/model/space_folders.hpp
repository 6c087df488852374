#pragma once
// The folders of a profile's spaces: where they lie (`spaces/`, `chats/`),
// how the spaces are found and listed, how a new folder is named (the UTC
// date, "_" and the space's name made safe), how a space is removed or set
// aside in `retired/`, and how a fresh space index is drawn.
//
// Plain functions of the file system (through the env) and, for the index,
// of what the vault holds. They block, keep no state (but the listing
// `KeptListing` scopes keep, under a lock of its own) and take no locks:
// the daemon serialises what must not run twice (drawing an index runs
// under its vault lock).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/space.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

inline constexpr std::string_view k_spaces = "spaces";
inline constexpr std::string_view k_chats = "chats";
inline constexpr std::string_view k_retired = "retired";
inline constexpr std::string_view k_removing = ".removing-";
// Space indexes lie in 1 .. 2^52 - 1.
inline constexpr std::uint64_t k_index_end = std::uint64_t{1} << 52;

// One space folder and its record.
using Found = std::pair<std::filesystem::path, Space>;

// Every folder of `spaces/`, then of `chats/`, whose record loads, in the
// order the file system lists them; copies of others' spaces included. A
// record file that exists but does not load is passed over with the line
// "space at <folder>: <error>" on standard error.
std::vector<Found> every(const std::filesystem::path& profile, Env& env = Env::system());
// The person's own spaces (no copies), by `created`, then `index`.
std::vector<Found> all(const std::filesystem::path& profile, Env& env = Env::system());
// The copies of other people's spaces, in listed order.
std::vector<Found> replicas(const std::filesystem::path& profile, Env& env = Env::system());

// While a `KeptListing` lives on a thread, `every` (and so `all` and
// `replicas`) of a profile on that thread gives the records as a call in
// some scope read them, kept for every thread in a scope until the last
// scope ends; later calls read again only the records this process saved
// since, or the whole listing once a folder was removed or retired, or a
// record saved whose folder it did not hold. A start that opens a hundred
// spaces, the watcher of each space it raises, and a batch of rows that
// settles the seats of one, ask for the listing at every step; read each
// time, it parses every record of the profile once a step. Records changed
// by another process meanwhile are seen once no scope is left. Nests.
class KeptListing {
public:
    KeptListing();
    ~KeptListing();
    KeptListing(const KeptListing&) = delete;
    KeptListing& operator=(const KeptListing&) = delete;

private:
    bool outer_;
};
// Tells the kept listings that a folder's record was written
// (`Space::save` calls it), and that space folders were removed or moved
// (`remove` and `retire` call it).
void record_saved(const std::filesystem::path& folder);
void listing_changed();

// A new empty space folder under `<parent>/<under>` ("spaces" or "chats")
// named by today's UTC date, "_" and the free name, made safe.
Result<std::filesystem::path> fresh_dir_in(const std::filesystem::path& parent, std::string_view under,
                                           std::string_view free_name, Env& env = Env::system());
// The same under `<profile>/spaces`.
Result<std::filesystem::path> fresh_dir(const std::filesystem::path& profile, std::string_view free_name,
                                        Env& env = Env::system());

// Deletes a space folder: first renamed to `<profile>/.removing-<ns>`, which
// takes it out of every listing at once, then deleted (a leftover is swept
// at the next start and not reported). When the rename fails the folder is
// deleted in place and that result given. Never follows a link.
Result<void> remove(const std::filesystem::path& profile, const std::filesystem::path& folder,
                    Env& env = Env::system());
// Deletes every `.removing-*` entry of the profile folder; reports nothing.
void sweep_removed(const std::filesystem::path& profile, Env& env = Env::system());
// Moves a space folder into `<base>/retired/`, under its own name, or that
// name, "-" and the time in nanoseconds when the name is taken.
Result<std::filesystem::path> retire(const std::filesystem::path& base, const std::filesystem::path& folder,
                                     Env& env = Env::system());

// What drawing a space index asks of the vault: whether it holds anything,
// even an empty value, under a name. The vault answers it.
class HeldNames {
public:
    virtual ~HeldNames() = default;
    virtual Result<bool> holds(std::string_view name) const = 0;
};

// A candidate index from eight random bytes: little-endian, shifted right
// by 12 bits, so below 2^52.
std::uint64_t index_candidate(ByteView eight);
// A space index that is not 0, that no space folder of the profile uses
// (copies and chats included), and that the vault does not reserve under
// "space_key/<n>" or "cap/<n>". Drawn at random until one fits; the vault's
// error, if any, is the result.
Result<std::uint64_t> next_index(const HeldNames& vault, const std::filesystem::path& profile,
                                 Env& env = Env::system());
// The same search with the candidates drawn by `draw`.
Result<std::uint64_t> next_index_drawn(const HeldNames& vault, const std::filesystem::path& profile,
                                       const std::function<std::uint64_t()>& draw, Env& env = Env::system());

}  // namespace tarnwick::space
