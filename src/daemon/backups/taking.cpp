// Snapshots and sweeps as the daemon runs them: every take goes through
// `take_backup`, every sweep through `sweep_backups`; the profile snapshot,
// a space's snapshot on request and the safety snapshot before a restore
// are built on those two, step after step by continuation, so no thread
// waits for another.

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces/spaces.hpp"
#include "util/utf8.hpp"
#include "vault/key_source.hpp"

#include <charconv>

namespace tarnwick::daemon {

namespace {

template <class T>
using SenderOf = std::shared_ptr<typename OneShot<T>::Sender>;

// A channel whose sending end `start` is handed (shared, so that the
// continuations it passes it on to may be copied).
template <class T, class Start>
OneShot<T> feed_from(Start start) {
    auto [sender, receiver] = OneShot<T>::channel();
    // `start` runs to its end before this returns, so the callers' lambdas may capture their
    // locals by reference; what they leave running on a thread or waiting for a lock must own
    // copies instead.
    start(std::make_shared<typename OneShot<T>::Sender>(std::move(sender)));
    return std::move(receiver);
}

bool leaves_nothing_out(std::string_view) { return false; }

// After a snapshot that needs one, the sweep; its failure is the result,
// though the snapshot stays.
void sweep_after(const std::weak_ptr<Daemon>& weak, Result<backup::Snapshot> taken,
                 const SenderOf<backup::Snapshot>& out) {
    const auto d = weak.lock();
    // A failed take goes straight to `out` with its error. With the daemon gone no sweep is run,
    // and the snapshot is sent as the result.
    if (!taken || !d) return out->send(std::move(taken));
    sweep_backups(*d).then([out, taken = std::move(*taken)](Result<backup::Stats> swept) {
        if (!swept) return out->send(std::unexpected(std::move(swept.error())));
        out->send(taken);
    });
}

std::unexpected<Error> shut_down() { return fail(ErrorKind::unavailable, std::string(k_shut_down)); }

}  // namespace

std::filesystem::path backups_root(const Daemon& d) { return d.dir() / "backups"; }

namespace {

// A clock that adds the seconds written in a file to the target's time. The file is read again at
// each call, so the offset can change while the daemon runs: with 86400 in it, `now_ms` answers
// 86,400,000 ms later than the target.
class Ahead : public EnvWrapper {
public:
    Ahead(Env& target, std::filesystem::path file) : EnvWrapper(target), file_(std::move(file)) {}
    std::uint64_t now_ms() override {
        const std::uint64_t now = target().now_ms();
        const auto text = target().read_file(file_);
        if (!text) return now;
        std::uint64_t seconds = 0;
        const char* end = text->data() + text->size();
        const auto [at, err] = std::from_chars(text->data(), end, seconds);
        // `from_chars` stops at the first character that is no digit, so a trailing newline does
        // no harm. Text without a leading number, or more than 3,162,240,000 seconds, leaves the
        // time as it is; within that bound the product by 1000 fits easily in 64 bits.
        if (err != std::errc{} || seconds > 100ull * 366 * 86'400) return now;
        return now + seconds * 1000;
    }

private:
    std::filesystem::path file_;
};

}  // namespace

Env& backup_env(Daemon& d) {
    static const std::optional<std::string> file =
        vault::is_test_mode() ? env_text("TARNWICK1_TEST_BACKUP_AHEAD") : std::nullopt;
    if (!file || file->empty() || &d.env() != &Env::system()) return d.env();
    // Static, because the reference handed out outlives this call: the sweep's job keeps a pointer
    // to it on its own thread. The file's path is fixed by the first call that gets here.
    static Ahead ahead(Env::system(), *file);
    return ahead;
}

backup::Backups backups_of(Daemon& d) { return backup::Backups(backups_root(d), backup_env(d), &d.backups().takes); }

// Takes no lock itself. For a profile the job reads the index, takes the snapshot and saves the
// index, so two such jobs at once could overwrite each other's index; `back_up_profile` holds the
// desk's lock around the whole of it.
OneShot<backup::Snapshot> take_backup(Daemon& d, TakeArgs args) {
    // The desk goes with the job: the store marks the take in its `Takes`.
    auto job = [store = backups_of(d), args = std::move(args), desk = d.backups_handle()]() -> Result<backup::Snapshot> {
        // The index names paths of the profile folder: a space's or a
        // frame's snapshot, rooted elsewhere, has no use for it.
        const bool profile = args.kind == backup::Kind::profile;
        backup::Index index = profile ? store.index() : backup::Index{};
        const backup::Skip skip = args.skip ? args.skip : backup::Skip(leaves_nothing_out);
        auto taken = TRY(store.take(args.kind, args.of, args.label, args.automatic, args.root, skip, index));
        // Saved after a successful take; when the saving fails, the caller gets that error
        // although the take went through.
        if (profile) TRY(store.save_index(index));
        return taken;
    };
    return feed_from<backup::Snapshot>([&d, &job](SenderOf<backup::Snapshot> out) {
        on_a_thread<backup::Snapshot>(std::move(job)).then([weak = d.me(), out](Result<backup::Snapshot> taken) {
            if (taken)
                if (const auto held = weak.lock()) tell_changed(*held, "backups", std::nullopt);
            out->send(std::move(taken));
        });
    });
}

OneShot<backup::Snapshot> back_up_profile(Daemon& d, std::string label) {
    return feed_from<backup::Snapshot>([&d, &label](SenderOf<backup::Snapshot> out) {
        const std::weak_ptr<Daemon> weak = d.me();
        const auto desk = d.backups_handle();
        desk->lock.lock([weak, out, desk, label = std::move(label)](AsyncMutex::Guard guard) {
            const auto held = weak.lock();
            if (!held) return out->send(shut_down());
            // Kept by the continuation below, the guard holds the lock until the take has ended,
            // not just until this callback returns.
            auto turn = std::make_shared<AsyncMutex::Guard>(std::move(guard));
            TakeArgs args{backup::Kind::profile, "", label, false, held->dir(), backup::profile_skip};
            take_backup(*held, std::move(args)).then([weak, out, turn](Result<backup::Snapshot> taken) {
                // The sweep takes the lock again itself.
                turn->release();
                sweep_after(weak, std::move(taken), out);
            });
        });
    });
}

OneShot<backup::Stats> sweep_backups(Daemon& d) {
    return feed_from<backup::Stats>([&d](SenderOf<backup::Stats> out) {
        const std::weak_ptr<Daemon> weak = d.me();
        const auto desk = d.backups_handle();
        desk->lock.lock([weak, out, desk](AsyncMutex::Guard guard) {
            const auto held = weak.lock();
            if (!held) return out->send(shut_down());
            auto turn = std::make_shared<AsyncMutex::Guard>(std::move(guard));
            // The job holds the desk, so `takes` stays alive even if the daemon goes first, and it
            // has its own copies of the root and of the settings as they stood when the lock was
            // granted.
            auto job = [root = backups_root(*held), settings = backup_settings(*held), desk,
                        env = &backup_env(*held)]() -> Result<backup::Stats> {
                return backup::sweep_job(root, settings, &desk->takes, *env);
            };
            on_a_thread<backup::Stats>(std::move(job)).then([weak, out, turn](Result<backup::Stats> swept) {
                if (swept)
                    if (const auto d = weak.lock()) tell_changed(*d, "backups", std::nullopt);
                // Released before the result goes out, so a receiver that asks for the lock from
                // its continuation does not find it still held.
                turn->release();
                out->send(std::move(swept));
            });
        });
    });
}

Result<std::string> request_label(std::string_view label) {
    const std::string_view trimmed = trim_unicode_space(label);
    // The limit applies to what is left after trimming, measured with `utf8_count` and not in
    // bytes; an empty label passes.
    if (utf8_count(trimmed) > k_label_chars) return fail(ErrorKind::invalid, std::string(k_label_too_long));
    return std::string(trimmed);
}

Result<std::filesystem::path> snapshot_folder(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return std::move(own->folder);
    auto copy = TRY(replica_dir(d, address));
    return std::move(copy.folder);
}

// A bad address or label is answered at once through a ready channel, with no thread started. The
// take itself does not wait for the desk's lock; the sweep after it does.
OneShot<backup::Snapshot> snapshot_space(Daemon& d, std::string_view address, std::string_view label) {
    auto folder = snapshot_folder(d, address);
    if (!folder) return OneShot<backup::Snapshot>::ready(std::unexpected(std::move(folder.error())));
    auto trimmed = request_label(label);
    if (!trimmed) return OneShot<backup::Snapshot>::ready(std::unexpected(std::move(trimmed.error())));
    TakeArgs args{backup::Kind::space, std::string(address), std::move(*trimmed), false, std::move(*folder), {}};
    return feed_from<backup::Snapshot>([&d, &args](SenderOf<backup::Snapshot> out) {
        take_backup(d, std::move(args)).then([weak = d.me(), out](Result<backup::Snapshot> taken) {
            sweep_after(weak, std::move(taken), out);
        });
    });
}

OneShot<void> keep_before(Daemon& d, std::string_view address, std::string_view what) {
    auto folder = snapshot_folder(d, address);
    if (!folder) return OneShot<void>::ready(std::unexpected(std::move(folder.error())));
    // No sweep follows here, unlike in `snapshot_space`, so a failing sweep cannot turn a kept
    // snapshot into an error. With `what` as "notes.md" the label reads "before putting back
    // notes.md".
    TakeArgs args{backup::Kind::space, std::string(address), "before putting back " + std::string(what), true,
                  std::move(*folder), {}};
    return feed_from<void>([&d, &args](SenderOf<void> out) {
        take_backup(d, std::move(args)).then([out](Result<backup::Snapshot> taken) {
            if (!taken) return out->send(std::unexpected(std::move(taken.error())));
            out->send({});
        });
    });
}

Result<void> drop_backup(Daemon& d, std::string_view id) {
    TRY(backups_of(d).drop(id));
    tell_changed(d, "backups", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
