// The op-log store against SQLite (WAL, synchronous=FULL), the store a user
// would otherwise pick: durable single writes, merging a batch from another
// device, opening a large log of signed operations, and resident memory per
// live key.
//
// The large log reuses one valid signature text on every line: opening does
// not verify signatures, so only the bytes matter, and signing a million
// operations would time the signer rather than the store.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick_bench_store {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::store;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

// Resident memory of this process: the second field of statm counts resident pages, so it is
// multiplied by the page size (25,600 pages of 4,096 bytes give 104,857,600). If statm can't be
// read, both counts stay 0 and so does the result.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Takes the three codes that mean success, since it is used both for calls that end in SQLITE_OK
// and for sqlite3_step, which gives SQLITE_DONE or SQLITE_ROW. With any other code the whole
// process ends.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

sqlite3* open_sqlite(const fs::path& file) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    // With WAL and synchronous=FULL each commit syncs the write-ahead log before it returns, which
    // is what makes an insert outside a transaction a durable write. The synchronous setting
    // belongs to the connection, so it is set at every opening.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db,
          "pragmas");
    // IF NOT EXISTS lets the same file be opened again: load_sqlite adds to c.sqlite batch by
    // batch, and read_sqlite opens it afterwards.
    check(sqlite3_exec(db,
                       "CREATE TABLE IF NOT EXISTS ops(seq INTEGER PRIMARY KEY, hlc INTEGER, writer TEXT, key TEXT, "
                       "value TEXT, by TEXT, oseq INTEGER, sig TEXT, UNIQUE(by, oseq));"
                       "CREATE INDEX IF NOT EXISTS ops_key ON ops(key);",
                       nullptr, nullptr, nullptr),
          db, "schema");
    return db;
}

// Fills the seven parameters of k_insert; seq is not among them, so SQLite numbers the rows
// itself. SQLITE_STATIC means the texts are not copied: `op` must stay alive and unchanged until
// the statement has been stepped.
void bind_op(sqlite3_stmt* st, const Op& op) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(op.hlc));
    sqlite3_bind_text(st, 2, op.writer.data(), static_cast<int>(op.writer.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, op.key.data(), static_cast<int>(op.key.size()), SQLITE_STATIC);
    // An op without a value is stored as NULL, not as an empty text, so read_sqlite can tell the
    // two apart.
    if (op.value) sqlite3_bind_text(st, 4, op.value->data(), static_cast<int>(op.value->size()), SQLITE_STATIC);
    else sqlite3_bind_null(st, 4);
    sqlite3_bind_text(st, 5, op.by.data(), static_cast<int>(op.by.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(op.oseq));
    if (op.sig) sqlite3_bind_text(st, 7, op.sig->data(), static_cast<int>(op.sig->size()), SQLITE_STATIC);
    else sqlite3_bind_null(st, 7);
}

// A row whose (by, oseq) is already there is skipped and the step still ends in SQLITE_DONE, so
// check() does not report it. The bench gives each row of a database its own oseq.
constexpr const char* k_insert =
    "INSERT OR IGNORE INTO ops(hlc, writer, key, value, by, oseq, sig) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

struct Identity {
    std::string writer;
    std::string by;
    std::string sig;
};

// Makes two keys: the user's names the writer and signs, the device's address goes into `by`. Just
// this one op is signed; remote_op copies the signature's text onto ops with other keys and
// values.
Identity identity() {
    const auto user = hail::SigningKey::generate();
    const auto device = hail::SigningKey::generate();
    Op op;
    op.writer = "member:did:dht:" + user.address();
    op.key = "rows/1";
    op.value = "{}";
    return {op.writer, device.address(), base64url_encode(user.sign(as_bytes(op.signed_bytes("space"))))};
}

// The result depends on `id` and `i` alone, so the log and the database get the same rows. For i =
// 98 the key is "rows/98", hlc is 1'700'000'000'098 and "n" is 98 % 97 = 1. Different values of
// `i` give different keys and a different (by, oseq).
Op remote_op(const Identity& id, std::uint64_t i) {
    Op op;
    op.seq = i;
    op.oseq = i;
    op.hlc = 1'700'000'000'000 + i;
    op.writer = id.writer;
    op.key = "rows/" + std::to_string(i);
    op.value = R"({"title":"row )" + std::to_string(i) + R"(","done":false,"n":)" + std::to_string(i % 97) + "}";
    op.by = id.by;
    op.sig = id.sig;
    return op;
}

// Runs `fn` in a fresh child process and gives back what it returned, so
// each opening starts from an empty heap and its resident memory is its own.
template <class T, class Fn>
T in_child(Fn fn) {
    // The child writes its result to fds[1] and the parent reads it from fds[0]; each closes the
    // end it does not use.
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const T out = fn();
        // The result crosses as raw bytes, so T must be trivially copyable, without strings or
        // pointers. The child leaves through _exit, which neither runs the parent's atexit
        // handlers nor prints again what was still buffered in stdout at the fork.
        if (::write(fds[1], &out, sizeof out) != sizeof out) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    T out{};
    // Blocks until the child has written or ended. As the parent has closed its own writing end, a
    // child that dies without a result gives end of file here instead of a wait without end.
    const bool got = ::read(fds[0], &out, sizeof out) == sizeof out;
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (!got) std::fprintf(stderr, "a measuring child failed\n"), std::exit(1);
    return out;
}

// Sent through in_child's pipe as bytes, so it holds plain numbers only. A failed opening leaves
// `ops` at 0, which the callers notice by comparing it with the expected count.
struct Opened {
    double seconds = 0;
    double resident = 0;
    std::size_t ops = 0;
    std::size_t keys = 0;
};

void load_sqlite(const fs::path& file, const std::vector<Op>& ops) {
    sqlite3* db = open_sqlite(file);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, k_insert, -1, &st, nullptr), db, "prepare");
    // One transaction around all rows: outside it each insert would be a commit with a sync of its
    // own.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (const Op& op : ops) {
        bind_op(st, op);
        check(sqlite3_step(st), db, "insert");
        // A stepped statement must be reset before it can be bound again. The reset keeps the old
        // bindings, which does no harm because bind_op sets all seven each time.
        sqlite3_reset(st);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// SQLite's side of an opening: every row read into memory as ops.
Opened read_sqlite(const fs::path& file, std::size_t expected_rows) {
    // Taken before the database is opened, so SQLite's own page cache counts towards the
    // difference as well as the rows.
    const std::size_t before = resident_bytes();
    Timer t;
    sqlite3* db = open_sqlite(file);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT seq, hlc, writer, key, value, by, oseq, sig FROM ops", -1, &st, nullptr), db,
          "prepare");
    std::vector<Op> loaded;
    // Room for all rows at once, so the timed loop never moves the vector to a larger buffer.
    loaded.reserve(expected_rows);
    // Any code but SQLITE_ROW ends the loop, an error too; run() compares the number of rows with
    // `big`, so a read cut short ends the bench.
    while (sqlite3_step(st) == SQLITE_ROW) {
        Op op;
        op.seq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
        op.hlc = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
        op.writer = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        op.key = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        // A NULL column comes back as a null pointer, which a std::string must not be given. Only
        // value and sig are tested, as bind_op binds a text for the other columns.
        if (auto v = sqlite3_column_text(st, 4)) op.value = reinterpret_cast<const char*>(v);
        op.by = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
        op.oseq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 6));
        if (auto v = sqlite3_column_text(st, 7)) op.sig = reinterpret_cast<const char*>(v);
        loaded.push_back(std::move(op));
    }
    Opened out;
    out.seconds = t.seconds();
    // Read while `loaded` and the connection are still alive, so what they hold is counted.
    out.resident = static_cast<double>(resident_bytes() - before);
    out.ops = loaded.size();
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const bool warm = !tiny;
    const std::size_t writes = tiny ? 20 : 2000;
    const std::size_t batch_size = tiny ? 1000 : 100'000;
    const std::size_t big = tiny ? 2000 : 1'000'000;

    const fs::path root = fs::temp_directory_path() / ("tarnwick_bench_store_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const Identity id = identity();
    std::printf("store bench (%s): log and SQLite side by side in %s; %d interleaved runs a side%s\n",
                tiny ? "tiny" : "full", root.c_str(), runs, warm ? " after a warm-up" : "");
    int fresh = 0;
    // Gives a new name at each call (run0, run1, ...) without creating the folder, so no run meets
    // an earlier run's data.
    auto next_dir = [&] { return root / ("run" + std::to_string(fresh++)); };

    // Profiling aid: "--open-only" makes the large log and times one
    // opening of it in this process, nothing else.
    bool open_only = false;
    for (int i = 1; i < argc; ++i) open_only = open_only || std::string_view(argv[i]) == "--open-only";

    // (a) durable single writes: each run a new store and a new database.
    const std::string value(200, 'v');
    if (!open_only) {
        const auto durable = bench::interleave(
            runs, warm,
            [&] {
                const fs::path dir = next_dir();
                auto s = Store::open_at(dir / "log.jsonl", dir / "log.meta.json", id.by);
                if (!s) std::fprintf(stderr, "%s\n", s.error().text().c_str()), std::exit(1);
                // Started after the store is opened, so the rate covers the puts alone: 2,000
                // writes in 4 s would be 500 writes/s.
                Timer t;
                for (std::size_t i = 0; i < writes; ++i)
                    if (!s->put(id.writer, "k/" + std::to_string(i), value)) std::exit(1);
                return static_cast<double>(writes) / t.seconds();
            },
            [&] {
                const fs::path dir = next_dir();
                fs::create_directories(dir);
                sqlite3* db = open_sqlite(dir / "a.sqlite");
                sqlite3_stmt* st = nullptr;
                check(sqlite3_prepare_v2(db, k_insert, -1, &st, nullptr), db, "prepare");
                Timer t;
                for (std::size_t i = 0; i < writes; ++i) {
                    Op op = remote_op(id, i + 1);
                    op.value = value;
                    bind_op(st, op);
                    // No transaction is open here, so each step commits by itself and is synced
                    // before the next insert.
                    check(sqlite3_step(st), db, "insert");
                    sqlite3_reset(st);
                }
                // Computed before the close, which would otherwise add SQLite's final checkpoint
                // of the write-ahead log to the time.
                const double rate = static_cast<double>(writes) / t.seconds();
                sqlite3_finalize(st);
                sqlite3_close(db);
                return rate;
            });
        report("(a) durable single writes", "writes/s", durable, "SQLite");

        // (b) merging one batch from another device into an empty store; SQLite
        // takes the same rows in one transaction.
        std::vector<Op> batch;
        batch.reserve(batch_size);
        for (std::size_t i = 1; i <= batch_size; ++i) batch.push_back(remote_op(id, i));
        const auto merging = bench::interleave(
            runs, warm,
            [&] {
                const fs::path dir = next_dir();
                // A device name other than `id.by`, so the whole batch comes from another device.
                auto s = Store::open_at(dir / "log.jsonl", dir / "log.meta.json", "this-device");
                if (!s) std::exit(1);
                Timer t;
                auto merged = s->merge_checked(batch, nullptr);
                const double secs = t.seconds();
                // The store was empty and the ops all differ, so anything less than the full batch
                // merged is a failure and not a slower run.
                if (!merged || merged->merged != batch_size) std::fprintf(stderr, "merge failed\n"), std::exit(1);
                return static_cast<double>(batch_size) / secs;
            },
            [&] {
                const fs::path dir = next_dir();
                fs::create_directories(dir);
                Timer t;
                load_sqlite(dir / "b.sqlite", batch);
                return static_cast<double>(batch_size) / t.seconds();
            });
        report("(b) merging one batch", "ops/s", merging, "SQLite");
        // clear() alone keeps the buffer. The children measured in (c) start with a copy of this
        // process's heap, so the batch's memory is given up before they are forked.
        batch.clear();
        batch.shrink_to_fit();
    }

    // (c) opening a large log against reading the same rows out of SQLite,
    // both from a warm cache; (d) the resident memory of the opened store.
    // The profiling aid keeps its log between runs, so that a second run
    // times (and a profiler sees) the opening alone.
    const fs::path kept_log = fs::temp_directory_path() / "tarnwick_bench_store_open" / "log.jsonl";
    // Looks only at whether the file exists, not at its length. A kept log with another number of
    // ops, say one made with --tiny, shows in the comparison of `o.ops` with `big` below.
    const bool reuse = open_only && fs::exists(kept_log);
    const fs::path big_log = open_only ? kept_log : root / "c" / "log.jsonl";
    fs::create_directories(big_log.parent_path());
    std::uint64_t text_bytes = 0;
    if (!reuse) {
        std::ofstream out(big_log, std::ios::binary);
        std::vector<Op> rows;
        std::string chunk;
        for (std::size_t i = 1; i <= big; ++i) {
            rows.push_back(remote_op(id, i));
            chunk += line_of(rows.back());
            // Written out in pieces of about 1 MiB, so the log's text is never held in memory
            // whole; what remains after the loop is written below it.
            if (chunk.size() > (1 << 20)) {
                text_bytes += chunk.size();
                out << chunk;
                chunk.clear();
            }
            // Rows go to SQLite 100,000 at a time, each batch in its own transaction: ten batches
            // for 1,000,000 rows. The test for the last `i` sends a batch that is not full, as
            // with the 2,000 rows of --tiny.
            if (rows.size() == 100'000 || i == big) {
                if (!open_only) load_sqlite(root / "c.sqlite", rows);
                rows.clear();
            }
        }
        text_bytes += chunk.size();
        out << chunk;
    }
    if (!reuse) { auto s = Store::peek(big_log, "~"); }  // warms the cache and the parser
    if (open_only) {
        // In a fresh child, as the figure below is taken.
        const Opened o = in_child<Opened>([&] {
            Timer t;
            // The meta file's path lies under `root`, which is removed below, while the log has
            // its own folder and stays.
            auto s = Store::open_as_is(big_log, root / "log.meta.json", "this-device");
            Opened out;
            out.seconds = t.seconds();
            if (s) out.ops = s->ops().size();
            return out;
        });
        std::printf("opened %zu ops in %.3f s (the log stays in %s)\n", o.ops, o.seconds, big_log.c_str());
        fs::remove_all(root);
        return o.ops == big ? 0 : 1;
    }
    // interleave's callable returns only the seconds, so the memory figures and the key count
    // leave it through these two.
    std::vector<double> resident;
    std::size_t keys = 0;
    const auto opening = bench::interleave(
        runs, warm,
        [&] {
            const Opened o = in_child<Opened>([&] {
                // Pages inherited from the parent at the fork are already resident, so they are
                // subtracted.
                const std::size_t before = resident_bytes();
                Timer t;
                auto s = Store::open_as_is(big_log, root / "c" / "log.meta.json", "this-device");
                Opened out;
                out.seconds = t.seconds();
                // Read while `s` is still open; after its destructor the memory in question could
                // be gone.
                out.resident = static_cast<double>(resident_bytes() - before);
                if (s) out.ops = s->ops().size(), out.keys = s->key_count();
                return out;
            });
            if (o.ops != big) std::fprintf(stderr, "opening the large log failed\n"), std::exit(1);
            resident.push_back(o.resident);
            keys = o.keys;
            return o.seconds;
        },
        [&] {
            const Opened o = in_child<Opened>([&] { return read_sqlite(root / "c.sqlite", big); });
            if (o.ops != big) std::fprintf(stderr, "reading SQLite failed\n"), std::exit(1);
            return o.seconds;
        });
    std::printf("(c) log of %zu signed ops, %.1f MB; SQLite reads the same rows into memory\n", big,
                static_cast<double>(text_bytes) / 1e6);
    report("(c) opening the log (lower is better)", "s", opening, "SQLite");
    // The log's text over the median time: 400 MB opened in 2 s would print 200 MB/s.
    std::printf("    %.0f MB/s (median)\n", static_cast<double>(text_bytes) / 1e6 / opening.ours.median);
    // Min, median and max over the children's figures; the median is then divided by the live
    // keys, so 500 MB for 1,000,000 keys would be 500 B a key.
    const bench::Spread mem = bench::spread_of(resident);
    const double per_key = static_cast<double>(keys);
    std::printf("(d) resident memory for %zu live keys: %.1f MB (%.1f-%.1f), %.2fx the ops' text (%.1f MB); "
                "%.0f B a key\n",
                keys, mem.median / 1e6, mem.min / 1e6, mem.max / 1e6, mem.median / static_cast<double>(text_bytes),
                static_cast<double>(text_bytes) / 1e6, mem.median / per_key);
    std::printf("    SQLite keeps the same rows in a %.1f MB file and a bounded page cache\n",
                static_cast<double>(fs::file_size(root / "c.sqlite")) / 1e6);

    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_store

TARNWICK_BENCH_MAIN(store)
