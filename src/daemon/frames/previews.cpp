// Starting previews in the trial space and copying a look's content.

#include "daemon/frames/previews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/installs.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/row_keys.hpp"
#include "model/space_folders.hpp"
#include "model/space_paths.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor it holds when dropped.
class OpenFd {
public:
    // Takes over whatever `open` returned, a negative number included: the caller tests `get()`,
    // and the destructor skips a negative one since nothing was opened.
    explicit OpenFd(int fd) : fd_(fd) {}
    ~OpenFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two holders of one descriptor would each close it, and the second close could hit a file
    // opened under the same number in between.
    OpenFd(const OpenFd&) = delete;
    OpenFd& operator=(const OpenFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One `write` may take fewer bytes than asked, so the loop moves on by what was taken: 65536 bytes
// taken as 40000 and then 25536 need two rounds. A size of zero writes nothing and succeeds.
Result<void> write_all(int fd, const char* bytes, std::size_t size, const fs::path& to) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            // A signal came before any byte was taken, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return std::unexpected(io_error("writing " + to.string(), errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies one regular file, never through a link at `from`, and fails once
// more than `budget` bytes came: the bytes copied.
Result<std::uint64_t> copy_counted(const fs::path& from, const fs::path& to, std::uint64_t budget,
                                   std::string_view wire) {
    // Opening a pipe for reading would wait for a writer; `O_NONBLOCK` returns at once, so that
    // the check for a regular file below can refuse it.
    OpenFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return std::unexpected(io_error("opening " + from.string(), errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name comes to mean another one meanwhile.
    if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error("reading " + from.string(), errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid, from.string() + " is not a regular file");
    // `O_EXCL` makes this fail when something already stands at `to`, so a copy never overwrites.
    OpenFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(io_error("creating " + to.string(), errno));
    std::vector<char> buffer(64 * 1024);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("reading " + from.string(), errno));
        }
        if (n == 0) return copied;
        copied += static_cast<std::uint64_t>(n);
        // Tested before the write, so the bytes that break the budget are not written: a budget of
        // 100 lets 100 bytes through and stops at 101. The error is borrowed by asking
        // `look_within` about one byte over its bound, so it must refuse that size; its error is
        // taken without a test.
        if (copied > budget) return std::unexpected(space::look_within(wire, 0, space::k_look_bytes_max + 1).error());
        TRY(write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), to));
    }
}

// Makes one level at a time, since each folder needs the one above it: `s1/notes` makes `s1`, then
// `s1/notes`. `root` itself is not made.
Result<void> make_folders(Env& env, const fs::path& root, const fs::path& below) {
    fs::path at = root;
    for (const auto& part : below) {
        at /= part;
        TRY(env.make_folder(at, 0755));
    }
    return {};
}

// One planned copy. The whole plan is gathered before anything is written, so the bound is judged
// on the total.
struct Copy {
    fs::path from;
    fs::path to;
};

}  // namespace

// The map is the caller's own, so previews can be ended while walking it.
std::map<std::string, space::Preview> previews(Daemon& d) {
    const auto kept = trial(d);
    if (!kept) return {};
    return from_log(d, kept->address, [](const store::Store& rows) { return space::previews_in(rows); });
}

// The key and the address both come from the index, so that is taken first. `raise` comes last,
// when the record is on disk and there is a key and an address to serve it with.
Result<OwnSpace> make_trial(Daemon& d) {
    const std::uint64_t index = TRY(new_index(d));
    const fs::path folder = d.dir() / space::k_spaces / k_trial_folder;
    space::Space record = space::Space::make(index, "Trying", d.env());
    // Set before the save, so that the record on disk and the raised one agree.
    record.trial = true;
    record.tier = space::Tier::own;
    TRY(record.save(folder, d.env()));
    hail::CapabilityKey cap = TRY(capability_of(d, index));
    std::string address = TRY(address_of_index(d, index));
    TRY(raise(d, address, folder, record, std::move(cap), space::Tier::own, Mine::yes));
    return OwnSpace{folder, std::move(record), std::move(address)};
}

// First walks and counts, then makes folders and copies, so a refusal in the first half leaves
// nothing behind. The folders above the item are dropped: a look at `notes/a.txt` for session `s1`
// lands in `s1/a.txt`.
Result<std::string> copy_for_look(Daemon& d, const fs::path& trial_folder, std::string_view session,
                                  const space::LookData& look) {
    auto own = space(d, look.space);
    const KeptSpace source = own ? std::move(*own) : TRY(replica_dir(d, look.space));
    const auto relative = space::visible_path(look.path);
    if (!relative) return fail(ErrorKind::invalid, look.path + " is not a file or folder of the space");
    const std::string wire = space::wire_path(*relative);
    if (space::link_over(links_of(d, look.space), wire))
        return fail(ErrorKind::invalid, wire + " is linked in: a look copies only what the space holds itself");

    Env& env = d.env();
    // Goes down part by part because a single query of the full path would follow a link in one of
    // the folders on the way. After the last part `at` is the item itself and `seen` tells its
    // kind and size.
    fs::path at = source.folder;
    FileInfo seen;
    for (const auto& part : *relative) {
        at /= part;
        auto info = env.info(at, Follow::no_links);
        if (!info || !info->exists()) return fail(ErrorKind::not_found, "nothing called " + wire + " here");
        if (info->kind == FileKind::link) return fail(ErrorKind::invalid, wire + " is linked in");
        seen = *info;
    }

    const std::string name = relative->filename().string();
    const fs::path session_folder = fs::path(std::string(session));
    std::vector<Copy> copies;
    std::uint64_t bytes = 0;
    if (seen.kind == FileKind::file) {
        copies.push_back({at, trial_folder / session_folder / name});
        bytes = seen.size;
    } else {
        const auto listed = env.list(at, Follow::no_links);
        if (!listed) return std::unexpected(listed.error());
        for (const Listed& entry : *listed) {
            // One level only: with `a.txt` of 10 bytes, `.b` and a folder `sub`, the plan holds
            // one copy of 10 bytes.
            if (entry.name.starts_with('.') || entry.info.kind != FileKind::file) continue;
            copies.push_back({at / entry.name, trial_folder / session_folder / name / entry.name});
            bytes += entry.info.size;
        }
    }
    // These sizes were read before the copying and may be out of date by then, which is why
    // `copy_counted` counts again.
    TRY(space::look_within(wire, copies.size(), bytes));

    // For a single file `name` is the file to be created, so only the session's folder is made; a
    // folder there would make the exclusive open fail.
    TRY(make_folders(env, trial_folder, seen.kind == FileKind::file ? session_folder : session_folder / name));
    std::uint64_t copied = 0;
    // Each file gets what the earlier ones left: after 300 bytes the next may bring the maximum
    // less 300. The subtraction cannot wrap, as `copy_counted` never returns more than its budget.
    for (const Copy& one : copies) copied += TRY(copy_counted(one.from, one.to, space::k_look_bytes_max - copied, wire));
    return space::wire_path(session_folder / name);
}

FrameResult<ordered_json> preview(Daemon& d, std::string_view frame, const library::Consent& consent,
                                  std::optional<std::uint64_t> minutes, const std::optional<space::LookData>& look,
                                  std::string_view by) {
    const std::uint32_t held = space::preview_minutes(minutes);
    // A lock that can be given up early, which the failed look below needs.
    std::unique_lock lock(d.preview_lock());

    bool fetched = false;
    if (!frame_folder(d, frame)) {
        fetched = true;
        auto entry = fetch_frame(d, frame, consent);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!entry->folder) return fail(ErrorKind::internal, std::string(frame) + " installed to nowhere");
    } else {
        const auto running = previews(d);
        // The frame may be in the library only because a running preview fetched it. The new
        // preview then carries the mark too, so that whichever of them ends last still takes the
        // frame away.
        fetched = std::ranges::any_of(running, [&](const auto& one) {
            return one.second.frame == frame && one.second.fetched;
        });
    }

    auto existing = trial(d);
    const OwnSpace kept = existing ? std::move(*existing) : TRY(make_trial(d));
    const json info = TRY(add_session(d, kept.address, frame, ""));
    const json* last = nullptr;
    // The new session is taken to be the last one listed, so its frame is compared to be sure. The
    // id must be a string, or `get` below would throw.
    if (auto it = info.find("sessions"); it != info.end() && it->is_array() && !it->empty()) last = &it->back();
    if (!last || last->value("frame", "") != frame || !last->contains("id") || !(*last)["id"].is_string())
        return fail(ErrorKind::internal, std::string(frame) + " was not added to the trial space");
    const std::string session = (*last)["id"].get<std::string>();

    // Written before the look is copied: `end_preview` finds a preview by its row, and without one
    // it could not end this one when the copy fails.
    space::Preview row{std::string(frame), fetched, now_secs(d), held, std::string(by)};
    TRY(write_row_as(d, kept.address, std::string(space::k_preview_rows) + session, row.to_text(), std::nullopt));

    if (look) {
        const KeptSpace here = TRY(space(d, kept.address));
        auto copied = copy_for_look(d, here.folder, session, *look);
        Result<void> pointed = copied ? set_session_open(d, kept.address, session, *copied)
                                      : Result<void>(std::unexpected(copied.error()));
        if (!pointed) {
            // `end_preview` takes this same lock itself, so it has to be free by then.
            lock.unlock();
            if (auto ended = end_preview(d, session); !ended) return std::unexpected(std::move(ended.error()));
            return std::unexpected(std::move(pointed.error()));
        }
    }

    const std::string fragment = TRY(link_fragment(d, kept.address));
    tell_changed(d, "frames", std::nullopt);
    ordered_json out = ordered_json::object();
    out["link"] = fragment + "/frames/" + session;
    out["minutes"] = held;
    out["session"] = session;
    out["space"] = kept.address;
    return out;
}

}  // namespace tarnwick::daemon
