// Taking a snapshot: storing files as blobs and putting the list and the
// header in place once every blob they name is on disk.

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <ctime>
#include <set>
#include <thread>

#include "backup/backups.hpp"
#include "backup/backups_util.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::backup {

namespace fs = std::filesystem;

namespace {

// Compressed bytes gathered before one write: a blob of a small file is
// one write, a large one a write per piece or so.
constexpr std::size_t k_out_bytes = 256 * 1024;
// Blobs written before they are flushed together: few enough open files,
// many enough that the disk writes them at once.
constexpr std::size_t k_settle_every = 64;
// A snapshot's list is written in pieces of about this size.
constexpr std::size_t k_list_piece = 256 * 1024;

class Deflater {
public:
    Deflater() {
        // 15 + 16: a gzip wrapper with its default header.
        ok_ = deflateInit2(&z_, k_gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }

    // Compresses `in` (or finishes the stream) into `out`.
    bool feed(std::string_view in, bool finish, std::string& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        std::array<char, 64 * 1024> chunk{};
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z_.avail_out = static_cast<uInt>(chunk.size());
            const int r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (r == Z_STREAM_ERROR) return false;
            out.append(chunk.data(), chunk.size() - z_.avail_out);
            if (finish ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

std::uint64_t mtime_ms(const FileInfo& info) {
    if (info.mtime_s < 0 || info.mtime_ns < 0) return 0;
    return static_cast<std::uint64_t>(info.mtime_s) * 1000 + static_cast<std::uint64_t>(info.mtime_ns) / 1'000'000;
}

// "20261229T051100123Z": the UTC moment with its milliseconds.
std::string moment(std::uint64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::array<char, 96> out{};
    std::snprintf(out.data(), out.size(), "%04d%02d%02dT%02d%02d%02d%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return out.data();
}

std::string reduced(std::string_view of) {
    std::string out;
    for (const char c : of)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-')
            out.push_back(c);
    return out;
}

}  // namespace

Result<Backups::Pending> Backups::write_blob(const fs::path& file) const {
    auto source = TRY(env_->open_readable(file));
    const fs::path temporary = TRY(tmp_file("blob"));
    auto out = TRY(env_->open_writable(temporary, OpenMode::create_new, 0666));
    auto failed = [&](Error error) -> Result<Pending> {
        out.reset();
        (void)env_->remove(temporary);
        return std::unexpected(std::move(error));
    };

    Deflater deflater;
    if (!deflater.ok()) return failed(Error{ErrorKind::internal, "the compressor did not start"});
    Blake3 hasher;
    std::string piece(k_piece_bytes, '\0');
    std::string compressed;
    compressed.reserve(k_out_bytes + 64 * 1024);
    std::uint64_t count = 0;
    std::uint64_t written = 0;
    for (;;) {
        auto got = source->read_at(count, piece.data(), piece.size());
        if (!got) return failed(std::move(got.error()));
        const std::string_view bytes(piece.data(), *got);
        const bool end = *got == 0;
        hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!deflater.feed(bytes, end, compressed)) return failed(Error{ErrorKind::internal, "the compressor failed"});
        count += *got;
        if (compressed.size() >= k_out_bytes || end) {
            if (auto wrote = write_all(*out, compressed); !wrote) return failed(std::move(wrote.error()));
            written += compressed.size();
            compressed.clear();
        }
        if (end) break;
    }
    // The flush comes later, with others; the disk may start now.
    out->start_writeback(0, written);
    const Blake3Digest digest = hasher.finish();
    return Pending{std::move(out), temporary, Kept{hex_encode(ByteView(digest.data(), digest.size())), count}};
}

void Backups::drop(std::vector<Pending>& pending) const {
    for (auto& p : pending) {
        p.file.reset();
        (void)env_->remove(p.temporary);
    }
    pending.clear();
}

Result<void> Backups::settle(std::vector<Pending>& pending) const {
    auto drop_all = [&](Error error) -> Result<void> {
        drop(pending);
        return std::unexpected(std::move(error));
    };
    // A blob's bytes reach the disk before its name does: a blob under its
    // hash is never short.
    for (auto& p : pending) {
        if (auto synced = p.file->sync(); !synced) return drop_all(std::move(synced.error()));
        if (auto closed = p.file->close(); !closed) return drop_all(std::move(closed.error()));
        p.file.reset();
    }
    std::set<fs::path> folders;
    for (auto& p : pending) {
        const fs::path blob = blob_path(p.kept.h);
        if (auto made = make_folders(blob.parent_path(), *env_); !made) return drop_all(std::move(made.error()));
        std::unique_lock<std::mutex> quiet;
        if (takes_) quiet = std::unique_lock(takes_->removing_);
        auto there = env_->info(blob, Follow::no_links);
        if (!there) return drop_all(std::move(there.error()));
        if (there->kind == FileKind::file) {
            (void)env_->remove(p.temporary);
            // A fresh time tells a sweep running beside this take that the
            // blob is named again.
            if (auto stamped = env_->set_mtime(blob, env_->now_ms()); !stamped)
                return drop_all(std::move(stamped.error()));
            continue;
        }
        if (auto renamed = env_->rename(p.temporary, blob); !renamed) return drop_all(std::move(renamed.error()));
        folders.insert(blob.parent_path());
    }
    pending.clear();
    for (const auto& folder : folders) TRY(env_->sync_folder(folder));
    return {};
}

Result<Kept> Backups::keep(const fs::path& file) const {
    std::vector<Pending> pending;
    pending.push_back(TRY(write_blob(file)));
    const Kept kept = pending.back().kept;
    TRY(settle(pending));
    return kept;
}

Result<Backups::Pending> Backups::write_temporary(std::string_view tag, std::string_view bytes) const {
    const fs::path temporary = TRY(tmp_file(tag));
    auto out = TRY(env_->open_writable(temporary, OpenMode::create_new, 0666));
    if (auto written = write_all(*out, bytes); !written) {
        out.reset();
        (void)env_->remove(temporary);
        return std::unexpected(std::move(written.error()));
    }
    return Pending{std::move(out), temporary, Kept{}};
}

Result<void> Backups::place_snapshot(std::string_view id, Pending& list, std::string_view header_text) const {
    // Whoever puts the list at the name owns the id. The list goes in place
    // before it is flushed: until the header is there it is invisible, and
    // a list cut short by a power cut has no header.
    TRY(env_->rename_new(list.temporary, list_path(id)));
    list.temporary.clear();  // the id's from here, header or not
    auto head = write_temporary("head", header_text);
    if (!head) return std::unexpected(std::move(head.error()));

    // The list's bytes, its name and the header's bytes are independent of
    // each other: flushed at once, the disk takes them in one go rather
    // than in three turns.
    Result<void> list_synced;
    Result<void> head_synced;
    std::thread list_flush([&] {
        list_synced = list.file->sync();
        if (list_synced) list_synced = list.file->close();
    });
    std::thread head_flush([&] {
        head_synced = head->file->sync();
        if (head_synced) head_synced = head->file->close();
    });
    Result<void> named = env_->sync_folder(list_path(id).parent_path());
    list_flush.join();
    head_flush.join();
    list.file.reset();
    head->file.reset();
    for (Result<void>* step : {&list_synced, &head_synced, &named}) {
        if (*step) continue;
        (void)env_->remove(head->temporary);
        return std::move(*step);
    }
    // Only a whole list under a flushed name is named by a header.
    if (auto placed = env_->rename_new(head->temporary, header_path(id)); !placed) {
        (void)env_->remove(head->temporary);
        return placed;
    }
    return env_->sync_folder(header_path(id).parent_path());
}

Result<Snapshot> Backups::take(Kind kind, std::string_view of, std::string_view label, bool automatic,
                               const fs::path& folder, const Skip& skip, Index& index) const {
    Takes::Held in_flight;
    if (takes_) in_flight = takes_->begin(env_->now_ms() / 1000);

    // The blobs folder opened once: a blob is looked up as "ab/<hash>"
    // beneath it, a fraction of a whole path's lookup and no open of its
    // own, and an unchanged profile looks up one blob per file.
    std::optional<std::unique_ptr<Folder>> blobs;
    auto blob_there = [&](const std::string& h) {
        if (!blobs) {
            auto opened = env_->open_folder(root_ / "blobs");
            blobs = opened ? std::move(*opened) : nullptr;
        }
        if (!*blobs) return false;
        auto there = (*blobs)->info(h.substr(0, 2) + "/" + h);
        return there && there->kind == FileKind::file;
    };
    // The list is written to its file in pieces as the walk is gone
    // through, neither kept as items nor as one text: at a million files
    // the items were a third of the program's memory while it took a
    // snapshot, and the text a tenth.
    struct ListFile {
        Env& env;
        Pending pending;
        std::string piece;
        ~ListFile() {
            pending.file.reset();
            if (!pending.temporary.empty()) (void)env.remove(pending.temporary);  // not placed
        }
        Result<void> add(const Item& item) {
            piece += item.to_text();
            piece += '\n';
            return piece.size() >= k_list_piece ? write_piece() : Result<void>{};
        }
        Result<void> write_piece() {
            TRY(write_all(*pending.file, piece));
            piece.clear();
            return {};
        }
    };
    std::vector<Pending> pending;
    ListFile list_file{*env_, TRY(write_temporary("list", {})), {}};
    auto list = [&](const Item& item) {
        auto added = list_file.add(item);
        if (!added) drop(pending);
        return added;
    };
    // Only a profile snapshot drops the index's paths it did not see: those
    // between one path it saw and the next, as the walk and the index are
    // both in byte order (no set of the paths seen, a fortieth of the
    // program's memory at a million files).
    const bool profile = kind == Kind::profile;
    std::optional<Index::iterator> last_seen;
    auto unseen_from = [&] { return last_seen ? std::next(*last_seen) : index.begin(); };
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    auto one = [&](const Walked& entry) -> Result<void> {
        if (entry.info.kind == FileKind::link) {
            auto target = env_->read_link(folder / entry.path);
            if (!target) return {};
            return list(Item{entry.path, std::nullopt, 0, utf8_replace_bad_bytes(*target)});
        }
        const std::uint64_t mtime = mtime_ms(entry.info);
        std::optional<Kept> kept;
        auto known = index.find(entry.path);
        if (known != index.end() && known->second.n == entry.info.size && known->second.mtime == mtime) {
            // Unchanged since the last profile snapshot: not opened. Profile
            // snapshots never run beside a sweep, so the blob seen here stays.
            const std::string h = known->second.h;
            if (detail::is_hex_name(h) && blob_there(h)) kept = Kept{h, known->second.n};
        }
        const bool unchanged = kept.has_value();
        if (!kept) {
            auto stored = write_blob(folder / entry.path);
            if (!stored) {
                if (stored.error().kind == ErrorKind::not_found) return {};  // gone since it was listed
                drop(pending);
                return fail(stored.error().kind, entry.path + ": " + detail::system_reason(stored.error()));
            }
            kept = stored->kept;
            pending.push_back(std::move(*stored));
            if (pending.size() >= k_settle_every) {
                if (auto settled = settle(pending); !settled)
                    return fail(settled.error().kind, entry.path + ": " + detail::system_reason(settled.error()));
            }
        }
        const auto here =
            unchanged ? known : index.insert_or_assign(entry.path, store::sync::Seen{kept->h, kept->n, mtime}).first;
        if (profile && last_seen != here) {  // a name the walk gave twice is seen once
            index.erase(unseen_from(), here);
            last_seen = here;
        }
        TRY(list(Item{entry.path, kept->h, kept->n, std::nullopt}));
        files += 1;
        bytes += kept->n;
        return {};
    };
    // Each entry is stored as the walk reaches it, not listed first: the
    // walk's list of every path was a fifth of the program's memory while
    // it took a snapshot of a million files. The backups' own folder is
    // never taken in, should it lie in the folder: the walk now meets what
    // this take writes there.
    const fs::path own = root_.lexically_relative(folder);
    const std::string own_inside = !own.empty() && own != "." && *own.begin() != ".." ? own.generic_string() : "";
    const Skip within = [&](std::string_view rel) {
        return (!own_inside.empty() && rel == own_inside) || (skip && skip(rel));
    };
    Result<void> walked;
    walk_each(folder, within, *env_, [&](Walked entry) {
        walked = one(entry);
        return walked.has_value();
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Every blob the list names is on disk before the list is.
    TRY(settle(pending));
    TRY(list_file.write_piece());
    if (profile) index.erase(unseen_from(), index.end());

    const std::uint64_t now = env_->now_ms();
    std::string first = moment(now) + "-" + std::string(kind_name(kind));
    if (const std::string subject = reduced(of); !subject.empty()) first += "-" + subject;
    Snapshot header;
    header.at = now / 1000;
    header.kind = kind;
    header.of = std::string(of);
    header.label = std::string(label);
    header.automatic = automatic;
    header.files = files;
    header.bytes = bytes;

    TRY(make_folders(root_ / "snapshots", *env_));
    // Whoever puts the list at a name owns that id: a name taken by another
    // take (or a list left without its header) moves on to the next suffix.
    for (std::uint64_t attempt = 1;; ++attempt) {
        header.id = attempt == 1 ? first : first + "-" + std::to_string(attempt);
        if (TRY(env_->info(header_path(header.id), Follow::no_links)).exists()) continue;
        auto placed = place_snapshot(header.id, list_file.pending, header.to_text());
        if (!placed) {
            // Taken before the list went there: the next suffix.
            if (placed.error().kind == ErrorKind::conflict && !list_file.pending.temporary.empty()) continue;
            return std::unexpected(std::move(placed.error()));
        }
        return header;
    }
}

}  // namespace tarnwick::backup
