/*
 * Installs, switches and clears out the versions of a program that updates itself in place. An
 * install runs under the root's lock: the bundle is downloaded, verified, unpacked into a
 * temporary folder under app/ and asked its version, then its tree is flushed and renamed to its
 * version folder, and last the profile's link is switched. Each step relies on the one before, so
 * their order must stay. `sweep` takes the same lock and so cannot remove the folder of an install
 * under way.
 */
#include "release/managed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "release/check.hpp"
#include "release/child.hpp"
#include "release/fetch.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace tarnwick::release {
namespace {

namespace fs = std::filesystem;

Error io_error(const std::string& what, const fs::path& path, int number) {
    return Error{ErrorKind::io, what + " " + path.string() + ": " + std::strerror(number)};
}

Error io_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return Error{ErrorKind::io, what + " " + path.string() + ": " + ec.message()};
}

Result<void> flush_path(const fs::path& path, bool folder) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so a link's target is not flushed in its
    // place. Reading rights are enough for fsync.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return std::unexpected(io_error("could not open", path, errno));
    const int flushed = ::fsync(fd);
    // Kept before `close`, which may overwrite errno.
    const int why = errno;
    ::close(fd);
    if (flushed != 0) return std::unexpected(io_error("could not flush", path, why));
    return {};
}

// Every file and folder of the tree, the top last, so that the rename that
// makes it a version folder names bytes already on disk.
Result<void> flush_tree(const fs::path& top) {
    std::error_code ec;
    // Entries are judged by `symlink_status`, so a link counts as neither file nor folder and is
    // passed over; the flush of the folder holding it covers its entry.
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status)) TRY(flush_path(it->path(), false));
        else if (fs::is_directory(status)) TRY(flush_path(it->path(), true));
    }
    if (ec) return std::unexpected(io_error("could not walk", top, ec));
    return flush_path(top, true);
}

// Sets the disk writing the tree's files while the version is asked, so
// that the flush before the rename waits less.
void start_writeback(const fs::path& top) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        // Errors are passed over here, since this is only a head start: `flush_tree` does the
        // flush that counts and reports its failures.
        if (!fs::is_regular_file(it->symlink_status(ec))) continue;
        // A length of 0 means up to the end of the file. The call starts the writing without
        // waiting for it and does not cover the file's metadata, so it cannot replace fsync.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
}

// 8 random bytes give 16 hex digits. The leading dot keeps the name apart from versions:
// `version_refusal` refuses one, and `sweep` does not count it as the newest.
std::string fresh_tmp_name() {
    SecretArray<8> bytes;
    random_fill(bytes.mut());
    return ".tmp-" + hex_encode(ByteView(bytes.data(), bytes.size()));
}

void remove_quietly(const fs::path& path) { (void)remove_tree(path); }

// Steps 7 to 10 of an install: the bundle written, unpacked and asked its
// version. The caller removes `tmp` on failure.
Result<void> unpack(const fs::path& tmp, std::string_view bytes, std::string_view version) {
    const fs::path bundle = tmp / k_bundle_name;
    // Not flushed, because the bundle is thrown away with `tmp`; only the unpacked tree has to
    // outlast a power cut.
    TRY(write_whole(bundle, bytes,
                    WriteOptions{.mode = 0755, .flush = false, .before_rename = {}, .written = nullptr}));
    std::error_code ec;
    // A mode given at creation is cut by the umask (0755 under 077 becomes 0700); this sets it
    // exactly, whatever the umask.
    fs::permissions(bundle, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error("could not make executable", bundle, ec));
    // The bundle unpacks into its working folder, so running it in `tmp` puts the tree at
    // tmp/squashfs-root.
    const auto unpacked = TRY(run_child(bundle, {"--appimage-extract"}, tmp, Output::discard,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(k_unpack_limit)));
    if (!unpacked.exited_zero) return fail(ErrorKind::invalid, "the update would not unpack");
    start_writeback(tmp / k_unpacked_name);
    const fs::path program = tmp / k_unpacked_name / "usr" / "bin" / "tarnwick";
    const auto asked = TRY(run_child(program, {"--version"}, tmp, Output::collect, std::nullopt));
    // The match is exact after trimming: for version 1.4.2 the output "1.4.2\n" passes and
    // "tarnwick 1.4.2" does not. Bad UTF-8 is replaced first, so that the text can be quoted in
    // the error.
    const std::string said(trim_ascii_space(utf8_replace_bad_runs(asked.out)));
    if (said != version)
        return fail(ErrorKind::invalid, "the update says it is " + debug_quoted(said) + ", not " + std::string(version));
    return {};
}

}  // namespace

Managed::Lock::~Lock() {
    // Closing the only descriptor gives up the flock. A moved-from Lock holds -1 and closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Managed> Managed::from_env(std::string_view profile) {
    const char* root = std::getenv("TARNWICK1_MANAGED");
    if (root == nullptr || *root == '\0') return std::nullopt;
    return at(root, std::string(profile), release::base());
}

Managed Managed::at(fs::path root, std::string name, std::string base) {
    return Managed{std::move(root), std::move(name), std::move(base)};
}

fs::path Managed::run(std::string_view suffix) const { return root / "run" / (name + std::string(suffix)); }

Result<std::optional<Managed::Lock>> Managed::lock(const fs::path& root, Wait wait) {
    const fs::path app = root / "app";
    std::error_code ec;
    fs::create_directories(app, ec);
    if (ec) return std::unexpected(io_error("could not make", app, ec));
    const fs::path path = app / ".lock";
    // O_CLOEXEC keeps the descriptor out of the programs an install runs; a child that inherited
    // it could hold the lock after this process closed its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error("could not open", path, errno));
    const int how = wait == Wait::until_free ? LOCK_EX : LOCK_EX | LOCK_NB;
    // The flock belongs to this one open of the file, so a second `lock` in the same process
    // conflicts too: calling `check` or `install` while holding a Lock on the same root would wait
    // forever.
    while (::flock(fd, how) != 0) {
        const int why = errno;
        if (why == EINTR) continue;
        ::close(fd);
        // Comes only with LOCK_NB and means that another holder has the lock, which is an empty
        // result and not an error.
        if (why == EWOULDBLOCK) return std::optional<Lock>();
        return std::unexpected(io_error("could not lock", path, why));
    }
    return std::optional<Lock>(Lock(fd));
}

Result<bool> Managed::check(const fs::path& data_root, Force force) const {
    const auto held = TRY(lock(root, Wait::until_free));
    // Read after the lock is held, so a check that another process finished during the wait is
    // seen and not repeated.
    if (force == Force::no && !Tray::load(data_root).due()) return false;
    TRY(check_and_keep(data_root, base, k_server_channel));
    return true;
}

Result<void> Managed::install(const Available& offer, std::string_view key) const {
    // The version becomes a folder name below app/, so it is tested before any path is built from
    // it: "../x" is refused for its first dot and its slash.
    if (auto refused = version_refusal(offer.version)) return fail(ErrorKind::invalid, *refused);
    // Taken before the folder is looked for: when two profiles install the same version, the
    // second waits, finds the folder and only switches its link.
    const auto held = TRY(lock(root, Wait::until_free));
    const fs::path app = root / "app";
    const fs::path dest = app / offer.version;
    std::error_code ec;
    if (!fs::is_directory(dest, ec)) {
        const std::string bytes = TRY(download(offer.url, [](std::size_t) {}));
        // Has to come before `unpack`, which runs the downloaded bytes.
        TRY(verify_with(key, bytes, offer.signature));
        // Placed in app/ beside `dest`, so that the rename below stays within one file system.
        const fs::path tmp = app / fresh_tmp_name();
        fs::create_directories(tmp, ec);
        if (ec) {
            remove_quietly(tmp);
            return std::unexpected(io_error("could not make", tmp, ec));
        }
        if (auto unpacked = unpack(tmp, bytes, offer.version); !unpacked) {
            remove_quietly(tmp);
            return unpacked;
        }
        const fs::path tree = tmp / k_unpacked_name;
        if (auto flushed = flush_tree(tree); !flushed) {
            remove_quietly(tmp);
            return flushed;
        }
        fs::rename(tree, dest, ec);
        if (ec) return std::unexpected(io_error("could not move the unpacked update to", dest, ec));
        // Puts the new name itself on disk before a link can point at it.
        TRY(flush_path(app, true));
        remove_quietly(tmp);
    }
    const fs::path runs = root / "run";
    fs::create_directories(runs, ec);
    if (ec) return std::unexpected(io_error("could not make", runs, ec));
    // Relative to run/, where the link lies: version 1.4.2 gives "../app/1.4.2", which still holds
    // when the whole root is moved.
    const fs::path target = fs::path("../app") / offer.version;
    const fs::path link = run("");
    const fs::path before = fs::read_symlink(link, ec);
    // With the link on 1.4.1 and 1.4.2 offered, .prev becomes 1.4.1. Installing 1.4.2 again leaves
    // .prev alone; otherwise it would name the current version. A first install has no link to
    // read and makes no .prev.
    if (!ec && before != target) TRY(managed::replace_link(before, run(".prev")));
    return managed::replace_link(target, link);
}

void Managed::sweep() const {
    const auto held = lock(root, Wait::not_at_all);
    if (!held || !*held) return;
    std::vector<std::string> keep;
    std::error_code ec;
    for (fs::directory_iterator it(root / "run", ec), end; !ec && it != end; it.increment(ec)) {
        // An error code of its own, so that one unreadable entry is skipped and does not end the
        // loop.
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), link_ec);
        // "../app/1.4.2" is kept as "1.4.2". The .prev links count too, so the version before the
        // last switch stays for each profile.
        if (!link_ec) keep.push_back(target.filename().string());
    }
    std::vector<std::string> folders;
    ec.clear();
    for (fs::directory_iterator it(root / "app", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code folder_ec;
        if (it->is_directory(folder_ec)) folders.push_back(it->path().filename().string());
    }
    std::optional<std::string> newest;
    // Dot names cannot be the newest but stay in `folders`, so a .tmp- folder left by an
    // interrupted install is removed below; the lock proves that no install is using it.
    for (const auto& name : folders)
        if (!name.starts_with('.') && (!newest || newer(name, *newest))) newest = name;
    if (newest) keep.push_back(*newest);
    for (const auto& name : folders)
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) remove_quietly(root / "app" / name);
}

std::optional<std::string> version_refusal(std::string_view version) {
    bool good = !version.empty() && !version.starts_with('.');
    for (char c : version)
        good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '+');
    if (good) return std::nullopt;
    return "not a version: " + std::string(version);
}

Result<fs::path> launcher(std::string_view profile) {
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(io_error("could not find", "/proc/self/exe", ec));
    if (const char* bundle = std::getenv("APPIMAGE"); bundle != nullptr && *bundle != '\0') return fs::path(bundle);
    // The path goes through the link, so a program started by it later gets the version that the
    // link names by then.
    if (const auto managed = Managed::from_env(profile)) return managed->run("") / "usr" / "bin" / "tarnwick";
    return own;
}

}  // namespace tarnwick::release

namespace tarnwick::managed {

Result<void> replace_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    namespace fs = std::filesystem;
    fs::path fresh = link;
    // Appends to the last name and adds no folder: run/main gives run/main.new, in the same
    // folder, as an atomic rename needs.
    fresh += ".new";
    std::error_code ec;
    // A link left by an interrupted switch would make `create_symlink` fail. Having none to remove
    // is no error.
    fs::remove(fresh, ec);
    ec.clear();
    fs::create_symlink(target, fresh, ec);
    if (ec) return fail(ErrorKind::io, "could not make the link " + fresh.string() + ": " + ec.message());
    // Replaces the link itself, not what it points at; a reader sees the old target or the new
    // one.
    fs::rename(fresh, link, ec);
    if (ec) return fail(ErrorKind::io, "could not move the link " + link.string() + ": " + ec.message());
    // A bare link name has an empty parent, which `open` would refuse.
    const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::io, "could not open " + folder.string() + ": " + std::strerror(errno));
    const int flushed = ::fsync(fd);
    const int why = errno;
    ::close(fd);
    if (flushed != 0) return fail(ErrorKind::io, "could not flush " + folder.string() + ": " + std::strerror(why));
    return {};
}

}  // namespace tarnwick::managed
