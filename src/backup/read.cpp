// Reading snapshots back: headers, lists and blobs, restoring one file or
// link, dropping a snapshot, and the last sweep's figures.

#include <unistd.h>
#include <zlib.h>

#include <atomic>

#include "backup/backups.hpp"
#include "backup/backups_util.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick::backup {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> no_such_backup() { return fail(ErrorKind::not_found, std::string(k_no_such_backup)); }
std::unexpected<Error> missing_bytes() { return fail(ErrorKind::not_found, std::string(k_missing_bytes)); }
std::unexpected<Error> mismatch() { return fail(ErrorKind::corrupt, std::string(k_hash_mismatch)); }

// Unpacks a blob piece by piece, so a large file need not fit in memory. It notices damaged or
// cut-off gzip data, but does not compare the bytes with the blob's name; `read` and `restore`
// hash them for that.
class GzipReader final : public BlobReader {
public:
    explicit GzipReader(std::unique_ptr<ReadableFile> file) : file_(std::move(file)), in_(k_piece_bytes, '\0') {
        // 15 is the largest window, and adding 16 tells zlib to expect a gzip header and trailer
        // instead of its own format.
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }
    ~GzipReader() override {
        if (ok_) inflateEnd(&z_);
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Returns at least one byte until the data ends, then 0. It may give fewer bytes than asked
    // for, so callers loop until 0.
    Result<std::size_t> read(char* out, std::size_t size) override {
        if (!ok_) return fail(ErrorKind::internal, "the decompressor did not start");
        if (ended_ || size == 0) return 0;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        // zlib counts in `uInt`, which can be narrower than `size_t`; the cap keeps the cast from
        // cutting the size short.
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        const uInt asked = z_.avail_out;
        // Repeats until some output appears. One pass may use up input, such as the gzip header,
        // without giving a byte, and returning 0 then would look like the end.
        while (z_.avail_out == asked) {
            if (z_.avail_in == 0) {
                const auto got = TRY(file_->read_at(offset_, in_.data(), in_.size()));
                offset_ += got;
                // The file ran out before zlib saw the end of the stream, so the blob was cut
                // short.
                if (got == 0) return fail(ErrorKind::corrupt, "a stored file's compressed bytes end too soon");
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(got);
            }
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // `Z_BUF_ERROR` only means no progress was possible with the buffers at hand; the next
            // round brings more input.
            if (r != Z_OK && r != Z_BUF_ERROR)
                return fail(ErrorKind::corrupt, std::string("a stored file's compressed bytes are damaged") +
                                                    (z_.msg ? std::string(": ") + z_.msg : std::string()));
        }
        return static_cast<std::size_t>(asked - z_.avail_out);
    }

private:
    std::unique_ptr<ReadableFile> file_;
    std::string in_;
    std::uint64_t offset_ = 0;
    // Zeroed because `inflateInit2` reads the allocator and input fields; `avail_in` at 0 also
    // makes the first `read` fetch from the file.
    z_stream z_{};
    // Set once zlib has started; the destructor calls `inflateEnd` only then.
    bool ok_ = false;
    bool ended_ = false;
};

std::string hex_of(const Blake3& hasher) {
    const Blake3Digest digest = hasher.finish();
    return hex_encode(ByteView(digest.data(), digest.size()));
}

// Paths compared as a sequence of names: "a//b/./c/" equals "a/b/c".
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    // The leading "/" keeps "/a" and "a" apart. A ".." is kept as a name, so "a/../b" and "b"
    // count as different.
    if (path.is_absolute()) out.emplace_back("/");
    for (const auto& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        out.push_back(name);
    }
    return out;
}

}  // namespace

// An invalid id and an unreadable header give the same not-found error; a header that is there but
// can't be parsed gives the parser's own.
Result<Snapshot> Backups::get(std::string_view id) const {
    if (!valid_id(id)) return no_such_backup();
    auto text = env_->read_file(header_path(id));
    if (!text) return no_such_backup();
    return Snapshot::deserialize(*text);
}

// One bad line fails the whole call, so a caller never gets a partial list as if it were complete.
Result<std::vector<Item>> Backups::items(std::string_view id) const {
    if (!valid_id(id)) return no_such_backup();
    auto text = env_->read_file(list_path(id));
    if (!text) return no_such_backup();
    std::vector<Item> out;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Moves on before the empty-line test, or its `continue` would meet the same line forever.
        // The last line needs no newline.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        out.push_back(TRY(Item::deserialize(line)));
    }
    return out;
}

Result<std::unique_ptr<BlobReader>> Backups::open_blob(std::string_view h) const {
    // Hashes come from list files, which a person may have edited: a name
    // that is not plain hexadecimal could lead out of `blobs/`.
    if (!detail::is_hex_name(h)) return missing_bytes();
    auto file = env_->open_readable(blob_path(h));
    if (!file) return missing_bytes();
    // The reader takes over the open file. Success here says nothing yet about the content.
    return std::unique_ptr<BlobReader>(std::make_unique<GzipReader>(std::move(*file)));
}

Result<std::string> Backups::read(std::string_view h) const {
    auto reader = TRY(open_blob(h));
    std::string out;
    std::size_t used = 0;
    for (;;) {
        // Keeps at least `k_piece_bytes` free on every pass. A request for 0 bytes would return 0
        // and be taken for the end.
        if (out.size() - used < k_piece_bytes) out.resize(used + k_piece_bytes);
        const std::size_t got = TRY(reader->read(out.data() + used, out.size() - used));
        if (got == 0) break;
        used += got;
    }
    out.resize(used);
    // The hash covers the unpacked bytes. A short name such as "ab" passes `open_blob` but can't
    // equal a full digest, so it fails here.
    if (blake3_hex(ByteView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) != h) return mismatch();
    return out;
}

// Writes beside the target while hashing, and renames over it once the hash matches and the bytes
// are synced. Until that rename the target keeps its old content, whatever fails before.
Result<void> Backups::restore(std::string_view h, const fs::path& target) const {
    auto reader = TRY(open_blob(h));
    const fs::path parent = target.parent_path();
    if (!parent.empty()) TRY(make_folders(parent, *env_));
    // Hidden (no walk, snapshot or sync takes up a leading "."), and one
    // name per writer, created exclusively: two restores of one target
    // never write into each other's file.
    static std::atomic<std::uint64_t> serial{0};
    const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".restoring";
    // In the target's own folder, so that the rename stays within one file system.
    const fs::path temporary = parent / short_name(".", target.filename().string(), tail);
    auto out = TRY(env_->open_writable(temporary, OpenMode::create_new, 0666));
    // Closes the file before removing it, and returns the error that led here rather than one from
    // the clean-up.
    auto failed = [&](Error error) -> Result<void> {
        out.reset();
        (void)env_->remove(temporary);
        return std::unexpected(std::move(error));
    };

    Blake3 hasher;
    std::string piece(k_piece_bytes, '\0');
    for (;;) {
        auto got = reader->read(piece.data(), piece.size());
        if (!got) return failed(std::move(got.error()));
        if (*got == 0) break;
        const std::string_view bytes(piece.data(), *got);
        hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (auto wrote = write_all(*out, bytes); !wrote) return failed(std::move(wrote.error()));
    }
    if (hex_of(hasher) != h) return failed(mismatch().error());
    // Before the rename, so that after a crash the target's name does not stand for bytes that had
    // not reached the disk.
    if (auto synced = out->sync(); !synced) return failed(std::move(synced.error()));
    if (auto closed = out->close(); !closed) return failed(std::move(closed.error()));
    out.reset();
    if (auto renamed = env_->rename(temporary, target); !renamed) {
        (void)env_->remove(temporary);
        return renamed;
    }
    // Syncs the folder because the rename is a change to it, not to the file. A bare file name has
    // an empty parent, which stands for the current folder.
    return env_->sync_folder(parent.empty() ? fs::path(".") : parent);
}

Result<void> Backups::drop(std::string_view id) const {
    if (!valid_id(id)) return no_such_backup();
    // The header goes first: if the second removal fails, `list` no longer shows the snapshot. A
    // file already gone is no error, so a half-done drop can be repeated. Blobs are not touched
    // here.
    for (const fs::path& path : {header_path(id), list_path(id)}) {
        auto removed = env_->remove(path);
        if (!removed && removed.error().kind != ErrorKind::not_found) return removed;
    }
    return {};
}

// Missing or damaged figures read as a default `Stats`, so the caller can't tell them from a sweep
// that has not run.
Stats Backups::stats() const {
    auto text = env_->read_file(root_ / "stats.json");
    if (!text) return {};
    auto read = Stats::deserialize(*text);
    return read ? *read : Stats{};
}

// Makes `target` a link to `content`. A link that already says so, compared name by name, is left
// untouched.
Result<void> relink(const fs::path& target, const fs::path& content, Env& env) {
    const auto here = TRY(env.info(target, Follow::no_links));
    if (here.kind == FileKind::link) {
        auto now = env.read_link(target);
        if (now && components(*now) == components(content)) return {};
    }
    // Whatever else stands there goes first, a folder with all its contents included.
    if (here.exists()) TRY(detail::remove_all(target, env));
    if (target.has_parent_path()) TRY(make_folders(target.parent_path(), env));
    return env.make_link(target, content);
}

}  // namespace tarnwick::backup
