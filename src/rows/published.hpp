#pragma once
// What one space publishes, read from its publish rows: how far each
// published file or folder ("publish/files/<path>", the empty path for the
// whole space) and each published frame session ("publish/frames/<id>")
// reaches, and the link keys the rows carry. The door's views, the row
// watcher's publish step and the owner's listings ask it how far a path, a
// thing or a session reaches.
//
// A thing is named "files/<path>" or "frames/<id>"; "files" alone names all
// published files at once. A `Published` is built per use from the store
// and owned by its caller; the caller holds the store's lock while `of`
// reads. Everything else is a pure function of the value.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/listing.hpp"
#include "model/reach.hpp"
#include "model/row_values.hpp"
#include "model/space.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::space {

inline constexpr std::string_view k_publish_file_rows = "publish/files/";
inline constexpr std::string_view k_publish_frame_rows = "publish/frames/";

struct Published {
    // Keys without leading and trailing "/"; the empty path is the whole
    // space. Byte order.
    std::map<std::string, Reach> files;
    std::map<std::string, Reach> frames;           // session id -> reach
    std::map<std::string, std::string> secrets;    // thing name -> link key fragment

    // Every live publish row of the store, in key order; a value that is not
    // a mark is passed over, and of two keys that trim to one the later wins.
    static Published of(const store::Store& store);
    // One publish row as `of` takes it; any other key is passed over.
    void take_row(std::string_view key, std::string_view value);

    // The reach of a thing by its exact name ("files/<path>" or
    // "frames/<id>"); no ancestor is searched.
    std::optional<Reach> reach_of(std::string_view thing) const;
    // The files entry that covers a path: its own, else its nearest
    // published folder, else the whole space's.
    std::optional<std::pair<std::string, Reach>> row_over(std::string_view path) const;
    // Whether an open files entry touches the path: covers it, or lies
    // below it (so that the folders on the way to an open thing are
    // reached). The root is reached when any files entry is open.
    bool reaches(std::string_view path) const;
    // A session's reach: its frames entry, else for a static session with a
    // path the files entry over that path.
    std::optional<Reach> reach_of_row(const SessionRow& row) const;
    std::optional<Reach> reach_of_session(const Space& space, std::string_view id) const;
    // The link key of a thing, when its row carries a valid one.
    std::optional<hail::CapabilityKey> secret_of(std::string_view thing) const;

    // As a stranger sees it in a space whose tier is open: link reaches
    // become open; members reaches stay.
    Published in_open_space() &&;
    // As a visitor who came through the published link of `thing` with
    // `reach` sees it: that thing (for "files", every files entry of exactly
    // that reach) becomes open.
    Published opened(std::string_view thing, std::optional<Reach> reach) &&;

    bool operator==(const Published&) const = default;
};

// Sets `published` and `reach` of each entry of a listing of the folder at
// `folder` (a space path) from the files entry that covers it.
void mark_published(std::vector<Entry>& entries, std::string_view folder, const Published& published);

}  // namespace tarnwick::space
