#pragma once
// The level mark of a space: a short text that changes whenever a store
// file the space exchanges was written, made or removed here. Two marks of
// the same space on the same device are equal when none of those files
// changed in between; nobody else reads a mark.
//
// Blocking: reads file metadata only (never a store's contents), and the
// space's `session/` rows under its row store's lock (the live space's, else
// the store opened from the folder) when the own stores are asked for. Any
// thread but a runtime thread; never fails (what cannot be read adds
// nothing, or a line of "0 0").

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace tarnwick::daemon {

class Daemon;

// Whether the stores that only the person's own devices exchange (the own
// sessions' stores and files, and at home the frame stores) are counted.
enum class OwnStores : bool { no = false, yes = true };

// The store files of the mark, sorted component by component. `sessions`
// are the own sessions (ids that break the session id rule are passed
// over), `frame_logs` the frame store logs; both count only with the own
// stores. `tables`, when given, are the folder's tables as
// `store::sync::tables_on_disk(folder, {})` finds them (a caller that walked
// the folder already); else the folder is walked for them.
std::vector<std::filesystem::path> level_files(const std::filesystem::path& folder, OwnStores own,
                                               const std::vector<std::string>& sessions,
                                               const std::vector<std::filesystem::path>& frame_logs,
                                               const std::set<std::string>* tables = nullptr);

// The ids of the `session/` rows the person wrote, sorted, each once.
std::vector<std::string> own_sessions_in(const store::Store& rows, std::string_view person);

// While one lives, the marks made on its thread for its daemon ask whether
// a copy is the home once, not once per copy: the question reads every
// space's record file, so a pass over every copy asked it in the square of
// their number. A home made or moved meanwhile is seen by the next pass (a
// mark made with the old answer only costs one full exchange). Not moved,
// not copied; nested ones keep the outer's answer.
class OnePassHome {
public:
    explicit OnePassHome(Daemon& d);
    ~OnePassHome();
    OnePassHome(const OnePassHome&) = delete;
    OnePassHome& operator=(const OnePassHome&) = delete;

    // The home's address: this pass's answer for `d`, else asked now.
    static std::optional<std::string> home_of(Daemon& d);

private:
    Daemon& d_;
    OnePassHome* outer_;
    std::optional<std::optional<std::string>> home_;
};

// The mark: 16 lowercase hex characters.
std::string level_mark(Daemon& d, std::string_view address, const std::filesystem::path& folder, OwnStores own,
                       const std::set<std::string>* tables = nullptr);

}  // namespace tarnwick::daemon
