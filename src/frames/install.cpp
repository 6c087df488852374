/*
 * Builds the new copy of a frame in a staging folder and swaps it into the destination last, so a
 * refusal before the swap leaves the installed copy as it was. An item with a folder is copied
 * from there; any other is downloaded, checked against its published sha256, unpacked entry by
 * entry and searched for its root. Both ways pass `Consent::check` before `swap_in`, and a failure
 * comes back as an `Error` or a `NeedsConsent`.
 */
#include "frames/install.hpp"

// libarchive reads the packages (the gzip filter and the tar formats only);
// every entry is checked and written here, never by its disk writer, so that
// no link, device or path outside the folder can come out of a package.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::library {
namespace fs = std::filesystem;
namespace {

std::unexpected<Error> unpack_refused(std::string message) { return fail(ErrorKind::invalid, std::move(message)); }

std::unexpected<Error> system_failure(const fs::path& path, int code) {
    return fail(ErrorKind::io, path.string() + ": " + std::generic_category().message(code));
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for a failure, or an empty one; the fallback keeps the message from
// being blank.
std::string archive_problem(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string("the package is not a gzip-compressed tar archive");
}

// The entry's path below the folder: leading "/" and "." parts dropped; a
// ".." anywhere refuses the package.
Result<fs::path> entry_path(std::string_view name) {
    fs::path out;
    std::size_t at = 0;
    // `<=` admits a last pass for the empty part after a closing slash, which is then skipped:
    // "./a//b/" gives a/b. An empty result, as from "./", stands for the unpack folder itself.
    while (at <= name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        // Only a whole part counts, so a file called "..a" is an ordinary name.
        if (part == "..") return unpack_refused("the package writes outside itself");
        out /= std::string(part);
    }
    return out;
}

// Closes the file on each early return of `write_entry_file`.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> write_entry_file(archive* a, const fs::path& file, mode_t mode, std::int64_t size) {
    // Replaces whatever file stood there; a folder in the way fails the write.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return system_failure(file, errno);
    // O_EXCL makes this a new file or a failure, so nothing is written through a link or into a
    // file that appeared after the unlink. The file stays private to the owner until its final
    // mode is set below.
    FileCloser out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return system_failure(file, errno);
    while (true) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(a, &block, &length, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return unpack_refused(archive_problem(a));
        const char* bytes = static_cast<const char*>(block);
        while (length > 0) {
            // Each block goes to its own offset, so the gaps of a sparse file are left as holes
            // that read as zeros. A short write moves all three values on and tries the rest.
            const ssize_t wrote = ::pwrite(out.fd, bytes, length, offset);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return system_failure(file, errno);
            }
            bytes += wrote, length -= static_cast<std::size_t>(wrote), offset += wrote;
        }
    }
    // A sparse file's hole at its end is written as its length.
    if (size > 0 && ::ftruncate(out.fd, size) != 0) return system_failure(file, errno);
    // Sets the mode directly on the open file, which the process umask does not cut down as it
    // would a mode given to `open`.
    if (::fchmod(out.fd, mode) != 0) return system_failure(file, errno);
    const int fd = out.fd;
    // The descriptor is taken from the guard first, so it is not closed twice. The close is done
    // by hand because it can still report a failed write, which the guard would swallow.
    out.fd = -1;
    if (::close(fd) != 0) return system_failure(file, errno);
    return {};
}

Result<void> make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return system_failure(folder, ec.value());
    return {};
}

// A folder's mode and times, held back until the package is unpacked: creating entries inside a
// folder changes its modification time.
struct FolderMark {
    fs::path path;
    mode_t mode;
    struct timespec times[2];
};

// Best effort: a failure is ignored and the file keeps the times it has. The first entry is the
// access time, the second the modification time.
void set_times(const fs::path& path, const struct timespec (&times)[2]) {
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode(ByteView(digest, length));
}

// Only the published side is lower-cased, so `computed` must already be lower case. The length
// test also turns away a shortened digest.
bool same_digest(std::string_view computed, std::string_view published) {
    return computed.size() == published.size() && ascii_lower(published) == computed;
}

// Looks at the entry itself, so a link whose target is gone still counts as there and gets moved
// aside. An error answers false.
bool exists_any(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool frame_file_there(const fs::path& root) {
    std::error_code ec;
    return fs::is_regular_file(root / "frame.json", ec);
}

// The package root: the staging folder's only entry when that is a folder,
// else the staging folder.
Result<fs::path> package_root(const fs::path& staging) {
    // A package holding just my-frame/frame.json gives my-frame; one with frame.json and other
    // files at its top, or with a single file, gives the staging folder.
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec) return system_failure(staging, ec.value());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::error_code kind_ec;
    if (entries.size() == 1 && fs::is_directory(entries.front(), kind_ec)) return entries.front();
    return staging;
}

// Puts `built` in place of `destination`: the old copy renamed aside, the new
// one renamed (or, across file systems, copied) in, then the old removed. A
// failure puts the old copy back.
Result<void> swap_in(const fs::path& built, const fs::path& destination, const fs::path& aside) {
    TRY(make_folders(destination.parent_path()));
    (void)remove_tree(aside);
    // Remembered now, because after the rename the destination is gone, and both the way back and
    // the final cleanup depend on whether an old copy was moved.
    const bool had_old = exists_any(destination);
    fs::path old = aside;
    if (had_old && ::rename(destination.c_str(), old.c_str()) != 0) {
        if (errno != EXDEV) return system_failure(destination, errno);
        // A destination on another file system keeps its old copy beside it.
        old = destination.parent_path() / ("." + destination.filename().string() + ".old");
        (void)remove_tree(old);
        if (::rename(destination.c_str(), old.c_str()) != 0) return system_failure(destination, errno);
    }
    // The destination name is free by now. Any failure of this rename, not just a different file
    // system, falls through to the copy.
    if (::rename(built.c_str(), destination.c_str()) != 0) {
        if (auto copied = remix::copy_dir(built, destination, remix::Skip::data_and_git); !copied) {
            (void)remove_tree(destination);
            // The partial copy has to be removed first: a folder cannot be renamed over one that
            // still holds files.
            if (had_old) (void)::rename(old.c_str(), destination.c_str());
            return copied;
        }
    }
    // Removed last, since until the new copy stands the old one is the only way back. A failed
    // removal does not fail the install.
    if (had_old) (void)remove_tree(old);
    return {};
}

struct Stage {
    fs::path build;  // where the new copy is made
    fs::path aside;  // where the old copy waits while the new one moves in
};

// The path is normalized before hashing, so a/./b and a/b get the same name. Installs to one
// destination share both folders and clear them at the start, so they must not run at the same
// time.
Stage stage_for(const fs::path& profile, const fs::path& destination) {
    // One name per destination, whatever its last component looks like.
    const std::string name = blake3_hex(as_bytes(destination.lexically_normal().native())).substr(0, 32);
    const fs::path root = staging_root(profile);
    return {root / (name + ".new"), root / (name + ".old")};
}

Result<void> fresh_stage(const Stage& stage) {
    (void)remove_tree(stage.build);
    (void)remove_tree(stage.aside);
    // Makes only the staging root. `build` itself is left to the copy for a folder item, and to
    // `install` for a download.
    return make_folders(stage.build.parent_path());
}

InstallFailure error_of(Error e) { return InstallFailure{std::in_place_type<Error>, std::move(e)}; }

std::unexpected<InstallFailure> refused(Error e) { return std::unexpected(error_of(std::move(e))); }

// With both overloads, `install` and its `refuse_staged` can pass on either kind of failure in the
// same way.
std::unexpected<InstallFailure> refused(NeedsConsent n) {
    return std::unexpected(InstallFailure{std::in_place_type<NeedsConsent>, std::move(n)});
}

}  // namespace

fs::path staging_root(const fs::path& profile) { return profile / ".installing"; }

Result<void> unpack_plain(std::string_view bytes, const fs::path& folder) {
    // Gzip data starts with the bytes 1f 8b, so anything else is turned away before libarchive
    // starts.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
        return unpack_refused("the package is not gzip data");
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return fail(ErrorKind::internal, "could not start the package reader");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return unpack_refused(archive_problem(a));
    // libarchive also reads tar without compression, so the filter it settled on is checked as
    // well as the first bytes.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return unpack_refused("the package is not gzip data");

    // One allowance for the whole package, lowered by each entry's recorded size before that entry
    // is written.
    std::uint64_t budget = k_unpack_budget;
    std::size_t entries = 0;
    std::vector<FolderMark> folders;
    while (true) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return unpack_refused(archive_problem(a));
        // Counted before the test, so a package with exactly the maximum number of entries still
        // passes.
        if (++entries > k_package_entries_max)
            return unpack_refused("the package holds more than " + std::to_string(k_package_entries_max) +
                                  " entries");
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return unpack_refused(archive_problem(a));
        const std::string_view name(raw_name);
        const auto type = archive_entry_filetype(entry);
        // A hard link can carry the type of a regular file, so the link fields are tested besides
        // the type.
        const bool plain = archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
                           (type == AE_IFREG || type == AE_IFDIR);
        if (!plain) return unpack_refused("the package holds " + std::string(name) + ", which is not a plain file or folder");
        // A size that is absent or negative counts as zero against the budget.
        const std::int64_t recorded = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        const std::uint64_t size = recorded > 0 ? static_cast<std::uint64_t>(recorded) : 0;
        // Compared before subtracting, because the budget is unsigned: with 100 bytes left, an
        // entry of 150 would wrap it round to a huge number.
        if (size > budget) return unpack_refused("the package unpacks past " + std::to_string(k_unpack_budget) + " bytes");
        budget -= size;
        const fs::path relative = TRY(entry_path(name));
        // `relative` has no leading slash, which matters here: joining an absolute path would
        // replace `folder` instead of extending it.
        const fs::path target = folder / relative;
        const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry)) & k_package_mode_mask;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(entry);
        times[0].tv_nsec = times[1].tv_nsec = archive_entry_mtime_nsec(entry);
        // An entry such as "./" names the unpack folder itself; it is made if needed, but its mode
        // and times are not taken over.
        if (type == AE_IFDIR) {
            TRY(make_folders(target));
            // Applied once everything inside is written; the owner keeps
            // every bit so that the daemon can always replace its frames.
            if (!relative.empty()) folders.push_back({target, static_cast<mode_t>(mode | 0700), {times[0], times[1]}});
            continue;
        }
        // A package may list a file before its folder, or leave the folder out.
        TRY(make_folders(target.parent_path()));
        TRY(write_entry_file(a, target, mode, recorded));
        set_times(target, times);
    }
    // From the last listed to the first, so a/b is usually set before a. Failures are ignored,
    // since the content is already in place.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        (void)::chmod(it->path.c_str(), it->mode);
        set_times(it->path, it->times);
    }
    return {};
}

InstallResult install(const CatalogItem& item, const fs::path& destination, const Consent& consent,
                      const fs::path& profile) {
    if (!manifest::app_supports(item.app_version_min))
        return refused(Error{ErrorKind::invalid,
                             item.id + " needs Tarnwick " + item.app_version_min + " and this is 1.1.8"});
    const Stage stage = stage_for(profile, destination);

    if (item.folder) {
        // The manifest can be read at the source, so consent is settled before staging is touched
        // or anything copied.
        auto manifest = Manifest::load(*item.folder);
        if (!manifest) return refused(manifest.error());
        if (auto allowed = consent.check(*manifest); !allowed) return refused(allowed.error());
        if (auto made = fresh_stage(stage); !made) return refused(made.error());
        if (auto copied = remix::copy_dir(*item.folder, stage.build, remix::Skip::data_and_git); !copied) {
            (void)remove_tree(stage.build);
            return refused(copied.error());
        }
        if (auto swapped = swap_in(stage.build, destination, stage.aside); !swapped) {
            (void)remove_tree(stage.build);
            return refused(swapped.error());
        }
        return destination;
    }

    if (!item.package_url) return refused(Error{ErrorKind::invalid, item.id + " has no package to download"});
    // Without a published digest the download could not be checked, so nothing is fetched.
    if (!item.package_sha256)
        return refused(Error{ErrorKind::invalid, item.id + " publishes no sha256 — refusing to install it"});
    // `get` cuts a longer body off at the cap without failing; such a package is then refused by
    // the digest comparison below.
    auto bytes = get(*item.package_url, k_package_cap, k_package_secs);
    if (!bytes) return refused(bytes.error());
    const std::string digest = sha256_hex(*bytes);
    if (!same_digest(digest, *item.package_sha256))
        return refused(Error{ErrorKind::invalid, "sha256 mismatch for " + item.id + ": the catalog says " +
                                                     *item.package_sha256 + ", the download is " + digest});

    if (auto made = fresh_stage(stage); !made) return refused(made.error());
    // Made up front so that `package_root` has a folder to list even when the package has no
    // entries.
    if (auto made = make_folders(stage.build); !made) return refused(made.error());
    // Every refusal from here on takes the staging folder with it.
    const auto refuse_staged = [&](auto failure) {
        (void)remove_tree(stage.build);
        return refused(std::move(failure));
    };
    if (auto unpacked = unpack_plain(*bytes, stage.build); !unpacked) return refuse_staged(unpacked.error());
    // `clear` alone keeps the memory; both calls together let the packed bytes go before the rest
    // of the install.
    bytes->clear();
    bytes->shrink_to_fit();
    auto root = package_root(stage.build);
    if (!root) return refuse_staged(root.error());
    // Tested before loading so that the refusal can name the item and say what is missing.
    if (!frame_file_there(*root))
        return refuse_staged(Error{ErrorKind::invalid, item.id + " unpacked without a frame.json — that is not a frame"});
    auto manifest = Manifest::load(*root);
    if (!manifest) return refuse_staged(manifest.error());
    // A download shows its manifest only once unpacked, so consent comes later here than for a
    // folder, yet still before the destination changes.
    if (auto allowed = consent.check(*manifest); !allowed) return refuse_staged(allowed.error());
    // When the root is a subfolder, only that moves and the staging folder around it is left to
    // remove; otherwise the rename takes the staging folder itself.
    if (auto swapped = swap_in(*root, destination, stage.aside); !swapped) return refuse_staged(swapped.error());
    (void)remove_tree(stage.build);
    return destination;
}

}  // namespace tarnwick::library
