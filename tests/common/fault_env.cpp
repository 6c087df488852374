/*
 * Carries out two test file systems: one fails chosen calls as its plan says, the other keeps an
 * account of what a power cut would leave and can rebuild the disk to match. In the second, a call
 * that changes the disk takes the Env's lock, goes through `step`, which counts it and may refuse
 * it, then reaches the real file system, and last is noted in the account. Files are known there
 * by device and inode, each with its present and its durable bytes, and names are kept per folder.
 * Flushes below the root copy present state to durable state and leave the real disk alone.
 * `power_cut` turns the account back into files and starts a new one.
 */
#include "fault_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tarnwick::testing {
namespace fs = std::filesystem;
namespace {

Error power_cut_error(const fs::path& path) { return Error{ErrorKind::io, "power cut at " + path.string()}; }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A real file paired with its Node. Both are changed under one hold of the Env's lock, so another
// thread never finds the disk ahead of the account. The Env owns the Node, which lasts only until
// the next `power_cut`; do not write or flush a file opened before it.
class FaultFile final : public WritableFile {
public:
    FaultFile(FaultEnv& env, std::unique_ptr<WritableFile> real, FaultEnv::Node* node)
        : env_(env), real_(std::move(real)), node_(node) {}

    WriteOutcome write(std::string_view bytes) override {
        std::lock_guard lock(env_.lock());
        if (auto ok = env_.step(path()); !ok) {
            // The machine stopped during this write: some of it may be there.
            const std::size_t landed = env_.torn_length(bytes.size());
            // `torn_length` stays below the full size, so a write of 10 bytes lands 0 to 9 of them
            // here. What landed is noted like any other write, and the cut's error then replaces
            // the real status.
            WriteOutcome part = real_->write(bytes.substr(0, landed));
            env_.note_write(node_, bytes.substr(0, part.written));
            part.status = std::unexpected(ok.error());
            return part;
        }
        WriteOutcome out = real_->write(bytes);
        // Only the bytes the real file reports as written are noted, so a short write keeps the
        // account in step with the disk.
        env_.note_write(node_, bytes.substr(0, out.written));
        return out;
    }
    WriteOutcome write_at(std::uint64_t offset, std::string_view bytes) override {
        std::lock_guard lock(env_.lock());
        if (auto ok = env_.step(path()); !ok) {
            const std::size_t landed = env_.torn_length(bytes.size());
            WriteOutcome part = real_->write_at(offset, bytes.substr(0, landed));
            env_.note_write_at(node_, offset, bytes.substr(0, part.written));
            part.status = std::unexpected(ok.error());
            return part;
        }
        WriteOutcome out = real_->write_at(offset, bytes);
        env_.note_write_at(node_, offset, bytes.substr(0, out.written));
        return out;
    }
    // The real flushes are left out: this Env keeps its own account of
    // what is durable, and the disk's would only cost time.
    Result<void> sync() override { return env_.file_sync(node_, path()); }
    // The account is cut last: if the step or the real call fails, TRY returns first and the Node
    // still matches the file.
    Result<void> truncate(std::uint64_t size) override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path()));
        TRY(real_->truncate(size));
        env_.note_truncate(node_, size);
        return {};
    }
    Result<FileInfo> info() override { return real_->info(); }
    Result<void> close() override { return real_->close(); }
    const fs::path& path() const override { return real_->path(); }

private:
    FaultEnv& env_;
    std::unique_ptr<WritableFile> real_;
    FaultEnv::Node* node_;
};

class FaultFolder final : public Folder {
public:
    FaultFolder(FaultEnv& env, std::unique_ptr<Folder> real) : env_(env), real_(std::move(real)) {}
    const fs::path& path() const override { return real_->path(); }
    Folder& real() { return *real_; }

    // Opening a folder changes nothing and is not counted, but the child is wrapped too, so that
    // work further down the tree still goes through `step`.
    Result<std::unique_ptr<Folder>> open_folder(std::string_view name) override {
        auto inner = TRY(real_->open_folder(name));
        return std::unique_ptr<Folder>(std::make_unique<FaultFolder>(env_, std::move(inner)));
    }
    Result<bool> make_folder(std::string_view name, mode_t mode) override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path() / std::string(name)));
        return real_->make_folder(name, mode);
    }
    Result<std::unique_ptr<WritableFile>> create_file(std::string_view name, mode_t mode) override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path() / std::string(name)));
        // Asked before `create_file`, since afterwards the name exists either way. The answer
        // decides whether the file's earlier durable bytes stay on the account.
        const bool existed = TRY(real_->info(name)).exists();
        auto file = TRY(real_->create_file(name, mode));
        auto* node = env_.node_for(*file, existed ? FaultEnv::Opened::truncated : FaultEnv::Opened::created);
        return std::unique_ptr<WritableFile>(std::make_unique<FaultFile>(env_, std::move(file), node));
    }
    Result<void> rename(std::string_view from, Folder& to, std::string_view to_name) override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path() / std::string(from)));
        // The real folder is handed the real one inside `to`, not the wrapper around it; a folder
        // of another kind goes through as it is.
        auto* target = dynamic_cast<FaultFolder*>(&to);
        return real_->rename(from, target ? target->real() : to, to_name);
    }
    Result<void> remove(std::string_view name) override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path() / std::string(name)));
        return real_->remove(name);
    }
    Result<FileInfo> info(std::string_view name) override { return real_->info(name); }
    // Nothing reaches the real disk: the flush only takes the folder's present names into the
    // account.
    Result<void> sync() override {
        std::lock_guard lock(env_.lock());
        TRY(env_.step(path()));
        env_.note_folder_sync(path());
        return {};
    }

private:
    FaultEnv& env_;
    std::unique_ptr<Folder> real_;
};

// Makes a path absolute and folds "." and ".." by its text alone, without following links.
// `watched` compares paths in this form.
fs::path normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

Error planted(std::string_view what, const fs::path& path) {
    return Error{ErrorKind::io, std::string(what) + " " + path.string() + ": planted failure"};
}

// Asks the plan at each call, so a test can change it while the file is open.
class FlakyFile final : public WritableFile {
public:
    FlakyFile(FlakyEnv& env, std::unique_ptr<WritableFile> real) : env_(env), real_(std::move(real)) {}
    WriteOutcome write(std::string_view bytes) override {
        const auto& lands = env_.plan.write_lands;
        // With `write_lands` at 4, a write of 10 bytes lands 4 and fails, while one of 4 or fewer
        // goes through whole. The limit is for each write, not for the file's total.
        if (!env_.touches(path()) || !lands || *lands >= bytes.size()) return real_->write(bytes);
        WriteOutcome out = real_->write(bytes.substr(0, *lands));
        // A real error is kept; the planted one only takes the place of a success.
        if (out.status) out.status = std::unexpected(planted("writing", path()));
        return out;
    }
    WriteOutcome write_at(std::uint64_t offset, std::string_view bytes) override {
        const auto& lands = env_.plan.write_lands;
        if (!env_.touches(path()) || !lands || *lands >= bytes.size()) return real_->write_at(offset, bytes);
        WriteOutcome out = real_->write_at(offset, bytes.substr(0, *lands));
        if (out.status) out.status = std::unexpected(planted("writing", path()));
        return out;
    }
    Result<void> sync() override {
        if (env_.touches(path()) && env_.plan.sync_fails) return std::unexpected(planted("flushing", path()));
        return real_->sync();
    }
    Result<void> truncate(std::uint64_t size) override { return real_->truncate(size); }
    Result<FileInfo> info() override { return real_->info(); }
    Result<void> close() override { return real_->close(); }
    const fs::path& path() const override { return real_->path(); }

private:
    FlakyEnv& env_;
    std::unique_ptr<WritableFile> real_;
};

}  // namespace

// Each file is wrapped, even one the plan does not touch now, since the plan may come to touch it
// later.
Result<std::unique_ptr<WritableFile>> FlakyEnv::open_writable(const fs::path& path, OpenMode how, mode_t mode) {
    auto file = TRY(target().open_writable(path, how, mode));
    return std::unique_ptr<WritableFile>(std::make_unique<FlakyFile>(*this, std::move(file)));
}

Result<void> FlakyEnv::rename(const fs::path& from, const fs::path& to) {
    // Refused before the real rename, so the old file at `to` stays as it was.
    if (touches(to) && plan.rename_fails) return std::unexpected(planted("replacing", to));
    return target().rename(from, to);
}

Result<void> FlakyEnv::sync_folder(const fs::path& path) {
    if (plan.folder_sync_fails) return std::unexpected(planted("flushing", path));
    return target().sync_folder(path);
}

FaultEnv::FaultEnv(fs::path root, std::uint64_t seed, Env& target)
    : EnvWrapper(target), root_(normal(root)), rng_(seed) {
    // Takes what already lies below the root as durable, so files made before this Env outlast a
    // cut.
    watch_afresh();
}

FaultEnv::~FaultEnv() = default;

void FaultEnv::cut_after(std::uint64_t calls) {
    std::lock_guard lock(mutex_);
    // Counted from now: after 3 calls, `cut_after(2)` sets 5, so the next call passes and the one
    // after it fails. Zero takes back a cut still to come, but does not end one that has happened.
    cut_at_ = calls == 0 ? 0 : calls_ + calls;
}

// Compares whole path elements, so with a root of /tmp/a, /tmp/a itself and /tmp/a/x are watched
// and /tmp/ab is not. The empty element that a trailing slash leaves in the root is skipped.
bool FaultEnv::watched(const fs::path& path) const {
    const fs::path p = normal(path);
    auto r = root_.begin();
    auto q = p.begin();
    for (; r != root_.end(); ++r, ++q) {
        if (r->empty()) continue;
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

// Callers hold the lock and ask this before they touch the disk, so a refused call other than a
// write changes nothing. Refused calls are counted too, and once the cut has come each watched
// call fails until `power_cut`.
Result<void> FaultEnv::step(const fs::path& path) {
    if (!watched(path)) return {};
    const std::uint64_t call = ++calls_;
    if (cut_at_ != 0 && call >= cut_at_) cut_ = true;
    if (cut_) return std::unexpected(power_cut_error(path));
    return {};
}

std::size_t FaultEnv::torn_length(std::size_t size) {
    if (size == 0) return 0;
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng_);
}

// Finds or makes the account of a file just opened. It gives null when the file's info cannot be
// had; the note functions then do nothing.
FaultEnv::Node* FaultEnv::node_for(const WritableFile& file, Opened how) {
    auto info = const_cast<WritableFile&>(file).info();
    if (!info) return nullptr;
    const auto id = std::make_pair(info->device, info->inode);
    auto it = live_.find(id);
    // A created file never takes over a known Node: the system may give it the inode of a removed
    // file, whose durable bytes are not its own.
    if (how != Opened::created && it != live_.end()) {
        // Only the present bytes go. The durable ones stay until a flush, so a cut right after
        // truncation brings the old content back.
        if (how == Opened::truncated) it->second->current.clear();
        return it->second;
    }
    // A new file, or one made outside this Env (it holds what it holds,
    // none of it flushed by us).
    nodes_.push_back(std::make_unique<Node>());
    // `nodes_` keeps the Node even when `live_` moves on to another, because a folder's durable
    // names may still point to it.
    Node* node = nodes_.back().get();
    if (how == Opened::existing) node->current = read_all(file.path());
    live_[id] = node;
    return node;
}

void FaultEnv::note_write_at(Node* node, std::uint64_t offset, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!node) return;
    // A write past the end leaves a hole, which reads as zeros.
    if (node->current.size() < offset + bytes.size()) node->current.resize(offset + bytes.size(), '\0');
    // With 3 bytes present, 2 bytes written at offset 5 first grow the content to 7, then replace
    // the last two; bytes 3 and 4 stay zero.
    node->current.replace(offset, bytes.size(), bytes);
    ++writes_;
    changed_.notify_all();
}

void FaultEnv::note_write(Node* node, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!node) return;
    node->current.append(bytes);
    ++writes_;
    changed_.notify_all();
}

// Must be called without the lock held. The mutex is recursive and the wait lets go of one level
// only, so an outer hold would keep `pass_syncs` from ever getting in.
Result<void> FaultEnv::file_sync(Node* node, const fs::path& path) {
    std::unique_lock lock(mutex_);
    if (hold_syncs_ && watched(path)) {
        ++at_hold_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_syncs_ || passes_ > 0; });
        // Each flush let by uses up one pass. Passes given early are kept, so `pass_syncs(2)`
        // before any flush arrives lets the first two through.
        if (passes_ > 0) --passes_;
    }
    // Comes after the hold, so a held flush takes its place in the count of calls when it is let
    // by, not when it arrives.
    TRY(step(path));
    if (!watched(path)) {
        note_sync(node);
        return {};
    }
    ++syncs_;
    changed_.notify_all();
    // Counted in `syncs_` already, but the durable bytes stay as they were.
    if (fail_syncs_) return std::unexpected(planted("flushing", path));
    note_sync(node);
    return {};
}

void FaultEnv::fail_syncs(bool fail) {
    std::lock_guard lock(mutex_);
    fail_syncs_ = fail;
}

void FaultEnv::hold_syncs(bool hold) {
    std::lock_guard lock(mutex_);
    hold_syncs_ = hold;
    // Passes left over are dropped, so that a later hold starts by stopping each flush.
    if (!hold) passes_ = 0;
    changed_.notify_all();
}

void FaultEnv::pass_syncs(std::size_t count) {
    std::lock_guard lock(mutex_);
    passes_ += count;
    changed_.notify_all();
}

std::uint64_t FaultEnv::syncs_at_hold() const {
    std::lock_guard lock(mutex_);
    return at_hold_;
}

// `done` runs with the lock held and may call this Env's counters, the mutex being recursive. A
// change made outside this Env needs `wake` to be seen.
void FaultEnv::wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, done);
}

void FaultEnv::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// `writes_` runs over the Env's whole life: `power_cut` does not set it back.
void FaultEnv::wait_writes(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writes_ >= count; });
}

std::uint64_t FaultEnv::syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

std::string FaultEnv::durable_of(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Looked up by inode, so a renamed file is found under its new name. This tells of bytes only;
    // whether the name outlasts a cut hangs on its folder's flush.
    const auto it = live_.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    return it == live_.end() ? std::string() : it->second->durable;
}

std::uint64_t FaultEnv::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void FaultEnv::note_truncate(Node* node, std::uint64_t size) {
    if (node) node->current.resize(std::min<std::uint64_t>(size, node->current.size()));
}

void FaultEnv::note_sync(Node* node) {
    if (node) node->durable = node->current;
}

// Replaces the folder's durable names with those listed now, which makes earlier creations,
// renames and removals in it durable at once. If listing fails, the old names stand. A subfolder
// is recorded by name only; its own content needs its own flush.
void FaultEnv::note_folder_sync(const fs::path& folder) {
    const fs::path f = normal(folder);
    if (!watched(f)) return;
    auto listed = target().list(f, Follow::links);
    if (!listed) return;
    std::map<std::string, Name> names;
    for (const auto& e : *listed) {
        if (e.info.kind == FileKind::folder) {
            names[e.name] = Name{true, nullptr};
        } else if (e.info.kind == FileKind::file) {
            auto it = live_.find({e.info.device, e.info.inode});
            Node* node = nullptr;
            if (it != live_.end()) {
                node = it->second;
            } else {
                // A file not seen before gets its present bytes but no durable ones: its name is
                // now durable while its data is not, so a cut with `Tails::none` leaves it empty.
                nodes_.push_back(std::make_unique<Node>());
                node = nodes_.back().get();
                node->current = read_all(f / e.name);
                live_[{e.info.device, e.info.inode}] = node;
            }
            names[e.name] = Name{false, node};
        }
    }
    durable_names_[f] = std::move(names);
}

void FaultEnv::watch_afresh() {
    nodes_.clear();
    live_.clear();
    durable_names_.clear();
    std::vector<fs::path> stack{root_};
    while (!stack.empty()) {
        const fs::path folder = stack.back();
        stack.pop_back();
        auto listed = target().list(folder, Follow::links);
        if (!listed) continue;
        std::map<std::string, Name> names;
        for (const auto& e : *listed) {
            if (e.info.kind == FileKind::folder) {
                names[e.name] = Name{true, nullptr};
                stack.push_back(folder / e.name);
            } else if (e.info.kind == FileKind::file) {
                nodes_.push_back(std::make_unique<Node>());
                Node* node = nodes_.back().get();
                // Equal from the start: what is on disk when watching begins counts as flushed.
                node->current = node->durable = read_all(folder / e.name);
                live_[{e.info.device, e.info.inode}] = node;
                names[e.name] = Name{false, node};
            }
        }
        durable_names_[folder] = std::move(names);
    }
}

// Writes one folder and those below it from the account, straight to the disk, so none of this is
// counted as a call.
void FaultEnv::rebuild(const fs::path& folder, Tails tails) {
    fs::create_directory(folder);
    const auto found = durable_names_.find(folder);
    // A folder whose name was flushed by its parent but which was never flushed itself comes back
    // empty.
    if (found == durable_names_.end()) return;
    for (const auto& [name, entry] : found->second) {
        const fs::path at = folder / name;
        if (entry.folder) {
            rebuild(at, tails);
            continue;
        }
        std::string bytes = entry.node->durable;
        const std::string& now = entry.node->current;
        // Only data added after the durable bytes can survive in part: durable "ab" and present
        // "abcde" give 2 to 5 bytes. If the durable part was overwritten or shortened, just the
        // durable bytes return.
        if (tails == Tails::some && now.size() > bytes.size() && now.starts_with(bytes)) {
            const std::size_t extra = std::uniform_int_distribution<std::size_t>(0, now.size() - bytes.size())(rng_);
            bytes = now.substr(0, bytes.size() + extra);
        }
        std::ofstream(at, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                    static_cast<std::streamsize>(bytes.size()));
    }
}

// The order matters: `rebuild` reads the old account, and `watch_afresh` then clears it and takes
// in the rebuilt files, which may have new inodes.
void FaultEnv::power_cut(Tails tails) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
    rebuild(root_, tails);
    calls_ = 0;
    cut_at_ = 0;
    cut_ = false;
    watch_afresh();
}

Result<std::unique_ptr<WritableFile>> FaultEnv::open_writable(const fs::path& path, OpenMode how, mode_t mode) {
    std::lock_guard lock(mutex_);
    if (!watched(path)) return target().open_writable(path, how, mode);
    TRY(step(path));
    // Asked before opening, which may itself make the file.
    const bool existed = TRY(target().info(path, Follow::links)).exists();
    auto file = TRY(target().open_writable(path, how, mode));
    Node* node = node_for(*file, !existed                    ? Opened::created
                                 : how == OpenMode::truncate ? Opened::truncated
                                                             : Opened::existing);
    return std::unique_ptr<WritableFile>(std::make_unique<FaultFile>(*this, std::move(file), node));
}

Result<void> FaultEnv::rename(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    TRY(step(to));
    // The inode moves with the file, so its Node needs no change. The durable names do not change
    // until a folder flush, so a cut before that undoes the rename.
    return target().rename(from, to);
}

Result<void> FaultEnv::rename_new(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    TRY(step(to));
    return target().rename_new(from, to);
}

Result<void> FaultEnv::make_link(const fs::path& path, const fs::path& content) {
    std::lock_guard lock(mutex_);
    TRY(step(path));
    return target().make_link(path, content);
}

Result<void> FaultEnv::remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    TRY(step(path));
    // The Node is kept, so a cut before the folder's next flush can bring the file back.
    return target().remove(path);
}

Result<bool> FaultEnv::make_folder(const fs::path& path, mode_t mode) {
    std::lock_guard lock(mutex_);
    TRY(step(path));
    return target().make_folder(path, mode);
}

Result<void> FaultEnv::remove_folder(const fs::path& path) {
    std::lock_guard lock(mutex_);
    TRY(step(path));
    return target().remove_folder(path);
}

Result<void> FaultEnv::sync_folder(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (!watched(path)) return target().sync_folder(path);
    TRY(step(path));
    // Recorded in the account only; the real flush is left to folders outside the root.
    note_folder_sync(path);
    return {};
}

Result<std::unique_ptr<Folder>> FaultEnv::open_folder(const fs::path& path) {
    auto real = TRY(target().open_folder(path));
    // Outside the root the real folder is given back bare, so its calls are neither counted nor
    // made to fail.
    if (!watched(path)) return real;
    return std::unique_ptr<Folder>(std::make_unique<FaultFolder>(*this, std::move(real)));
}

}  // namespace tarnwick::testing
