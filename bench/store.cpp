// The op-log store against SQLite (WAL, synchronous=FULL), the store a user
// would otherwise pick: durable single writes, merging a batch from another
// device, opening a large log of signed operations, and resident memory per
// live key.
//
// The large log reuses one valid signature text on every line: opening does
// not verify signatures, so only the bytes matter, and signing a million
// operations would time the signer rather than the store.

#include <sqlite3.h>
#include <malloc.h>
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

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::store;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

sqlite3* open_sqlite(const fs::path& file) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db,
          "pragmas");
    check(sqlite3_exec(db,
                       "CREATE TABLE IF NOT EXISTS ops(seq INTEGER PRIMARY KEY, hlc INTEGER, writer TEXT, key TEXT, "
                       "value TEXT, by TEXT, oseq INTEGER, sig TEXT, UNIQUE(by, oseq));"
                       "CREATE INDEX IF NOT EXISTS ops_key ON ops(key);",
                       nullptr, nullptr, nullptr),
          db, "schema");
    return db;
}

void bind_op(sqlite3_stmt* st, const Op& op) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(op.hlc));
    sqlite3_bind_text(st, 2, op.writer.data(), static_cast<int>(op.writer.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, op.key.data(), static_cast<int>(op.key.size()), SQLITE_STATIC);
    if (op.value) sqlite3_bind_text(st, 4, op.value->data(), static_cast<int>(op.value->size()), SQLITE_STATIC);
    else sqlite3_bind_null(st, 4);
    sqlite3_bind_text(st, 5, op.by.data(), static_cast<int>(op.by.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(op.oseq));
    if (op.sig) sqlite3_bind_text(st, 7, op.sig->data(), static_cast<int>(op.sig->size()), SQLITE_STATIC);
    else sqlite3_bind_null(st, 7);
}

constexpr const char* k_insert =
    "INSERT OR IGNORE INTO ops(hlc, writer, key, value, by, oseq, sig) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

struct Identity {
    std::string writer;
    std::string by;
    std::string sig;
};

Identity identity() {
    const auto user = hail::SigningKey::generate();
    const auto device = hail::SigningKey::generate();
    Op op;
    op.writer = "member:did:dht:" + user.address();
    op.key = "rows/1";
    op.value = "{}";
    return {op.writer, device.address(), base64url_encode(user.sign(as_bytes(op.signed_bytes("space"))))};
}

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

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::size_t writes = tiny ? 20 : 2000;
    const std::size_t batch_size = tiny ? 1000 : 100'000;
    const std::size_t big = tiny ? 2000 : 1'000'000;

    const fs::path root = fs::temp_directory_path() / ("tarnwick_bench_store_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const Identity id = identity();
    std::printf("store bench (%s): log and SQLite side by side in %s\n", tiny ? "tiny" : "full", root.c_str());

    // (c) opening a large log, (d) resident memory of its keys
    const fs::path big_log = root / "c" / "log.jsonl";
    fs::create_directories(big_log.parent_path());
    std::uint64_t text_bytes = 0;
    {
        std::ofstream out(big_log, std::ios::binary);
        std::string chunk;
        for (std::size_t i = 1; i <= big; ++i) {
            chunk += line_of(remote_op(id, i));
            if (chunk.size() > (1 << 20)) {
                text_bytes += chunk.size();
                out << chunk;
                chunk.clear();
            }
        }
        text_bytes += chunk.size();
        out << chunk;
    }
    // The store's side of (c) and (d) runs first, in a fresh child, while
    // the heap holds nothing freed that the opening could reuse unseen.
    struct OpenFigures {
        double seconds = 0;
        double resident = 0;
        double heap = 0;
        std::size_t keys = 0;
        double op_heap_texts = 0;
        bool ok = false;
    } figures;
    {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            {
                // A warm cache, and the parser's kernels picked, before timing.
                std::ifstream warm(big_log, std::ios::binary);
                std::vector<char> buffer(1 << 20);
                while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
                }
                (void)read_op(line_of(remote_op(id, 1)));
            }
            OpenFigures f;
            const std::size_t rss_before = resident_bytes();
            const std::size_t heap_before = mallinfo2().uordblks;
            Timer open_timer;
            auto opened = Store::open_as_is(big_log, root / "c" / "log.meta.json", "this-device");
            f.seconds = open_timer.seconds();
            f.ok = opened && opened->ops.size() == big;
            if (f.ok) {
                f.resident = static_cast<double>(resident_bytes() - rss_before);
                f.heap = static_cast<double>(mallinfo2().uordblks - heap_before);
                f.keys = opened->view.size();
                double heap = 0;
                const std::size_t sample = std::min<std::size_t>(1000, opened->ops.size());
                for (std::size_t i = 0; i < sample; ++i) {
                    const Op& op = opened->ops[i];
                    for (const std::string* t : {&op.writer, &op.key, &op.by})
                        if (t->size() > 15) heap += static_cast<double>(t->size() + 1);
                    if (op.value && op.value->size() > 15) heap += static_cast<double>(op.value->size() + 1);
                    if (op.sig && op.sig->size() > 15) heap += static_cast<double>(op.sig->size() + 1);
                }
                f.op_heap_texts = heap / static_cast<double>(sample);
            }
            if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &figures, sizeof figures) != sizeof figures || !figures.ok)
            return std::fprintf(stderr, "opening the large log failed\n"), 1;
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
    }
    // (a) durable single writes
    double store_writes = 0, sqlite_writes = 0;
    {
        auto s = Store::open_at(root / "a" / "log.jsonl", root / "a" / "log.meta.json", id.by);
        if (!s) return std::fprintf(stderr, "%s\n", s.error().text().c_str()), 1;
        const std::string value(200, 'v');
        Timer t;
        for (std::size_t i = 0; i < writes; ++i)
            if (!s->put(id.writer, "k/" + std::to_string(i), value)) return 1;
        store_writes = static_cast<double>(writes) / t.seconds();
    }
    {
        sqlite3* db = open_sqlite(root / "a.sqlite");
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, k_insert, -1, &st, nullptr), db, "prepare");
        Timer t;
        for (std::size_t i = 0; i < writes; ++i) {
            Op op = remote_op(id, i + 1);
            op.value = std::string(200, 'v');
            bind_op(st, op);
            check(sqlite3_step(st), db, "insert");
            sqlite3_reset(st);
        }
        sqlite_writes = static_cast<double>(writes) / t.seconds();
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    report("(a) durable single writes", store_writes, "writes/s", "SQLite", sqlite_writes);

    // (b) merging a batch from another device
    std::vector<Op> batch;
    batch.reserve(batch_size);
    for (std::size_t i = 1; i <= batch_size; ++i) batch.push_back(remote_op(id, i));
    double store_merge = 0, sqlite_merge = 0;
    {
        auto s = Store::open_at(root / "b" / "log.jsonl", root / "b" / "log.meta.json", "this-device");
        if (!s) return 1;
        Timer t;
        auto merged = s->merge_checked(batch, nullptr);
        const double secs = t.seconds();
        if (!merged || merged->merged != batch_size) return std::fprintf(stderr, "merge failed\n"), 1;
        store_merge = static_cast<double>(batch_size) / secs;
    }
    {
        sqlite3* db = open_sqlite(root / "b.sqlite");
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, k_insert, -1, &st, nullptr), db, "prepare");
        Timer t;
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (const Op& op : batch) {
            bind_op(st, op);
            check(sqlite3_step(st), db, "insert");
            sqlite3_reset(st);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite_merge = static_cast<double>(batch_size) / t.seconds();
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    report("(b) merging one batch", store_merge, "ops/s", "SQLite", sqlite_merge);
    batch.clear();
    batch.shrink_to_fit();

    {
        sqlite3* db = open_sqlite(root / "c.sqlite");
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, k_insert, -1, &st, nullptr), db, "prepare");
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (std::size_t i = 1; i <= big; ++i) {
            const Op op = remote_op(id, i);
            bind_op(st, op);
            check(sqlite3_step(st), db, "insert");
            sqlite3_reset(st);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // Warm the cache for both files.
    { auto s = Store::peek(big_log, "~"); }
    double sqlite_open = 0;
    std::size_t sqlite_rows = 0;
    {
        Timer t;
        sqlite3* db = open_sqlite(root / "c.sqlite");
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT seq, hlc, writer, key, value, by, oseq, sig FROM ops", -1, &st, nullptr), db,
              "prepare");
        std::vector<Op> loaded;
        loaded.reserve(big);
        while (sqlite3_step(st) == SQLITE_ROW) {
            Op op;
            op.seq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
            op.hlc = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
            op.writer = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            op.key = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            if (auto v = sqlite3_column_text(st, 4)) op.value = reinterpret_cast<const char*>(v);
            op.by = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
            op.oseq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 6));
            if (auto v = sqlite3_column_text(st, 7)) op.sig = reinterpret_cast<const char*>(v);
            loaded.push_back(std::move(op));
        }
        sqlite_rows = loaded.size();
        sqlite_open = t.seconds();
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    std::printf("(c) log of %zu signed ops, %.1f MB; SQLite reads %zu rows into memory\n", big,
                static_cast<double>(text_bytes) / 1e6, sqlite_rows);
    std::printf("%-40s %14.3f %-10s %6.2fx SQLite's time (%.3f s); %.0f MB/s\n", "(c) opening the log", figures.seconds,
                "s", figures.seconds / sqlite_open, sqlite_open, static_cast<double>(text_bytes) / 1e6 / figures.seconds);
    const double keys = static_cast<double>(figures.keys);
    std::printf("(d) resident memory per 1,000,000 keys: %.1f MB, %.2fx the live ops' text (%.1f MB per 1,000,000)\n",
                figures.resident * 1e6 / keys / 1e6, figures.resident / static_cast<double>(text_bytes),
                static_cast<double>(text_bytes) * 1e6 / keys / 1e6);
    std::printf("    per op: %.0f B resident, %.0f B on the heap = Op %zu B + texts %.0f B + index node ~%zu B "
                "+ allocator overhead and the deque's blocks; its line is %.0f B\n",
                figures.resident / keys, figures.heap / keys, sizeof(Op), figures.op_heap_texts,
                sizeof(std::pair<const std::string_view, const Op*>) + 32, static_cast<double>(text_bytes) / keys);
    std::printf("    SQLite keeps the same rows in a %.1f MB file and a bounded page cache\n",
                static_cast<double>(fs::file_size(root / "c.sqlite")) / 1e6);

    fs::remove_all(root);
    return 0;
}
