#pragma once
// The door's write verbs for bench/door. KV.PUT of a table row through the
// whole door (endpoint, gate, verb, the store's append) whose replies differ
// each time (seq, clock), so each is checked by its status; and SYNC of
// 100,000 operations from another device, pushed in batches into a fresh
// table, against `Store::merge_checked` of the same operations in the same
// batches into a fresh store.
//
// Then KV.PUT on disk against SQLite (WAL, synchronous=FULL) inserting the
// same rows (the door's key and value) one transaction each: one writer at a
// time on each side, and 8 at once. The door's 8 are 8 requests in flight on
// one connection, served side by side by its pool; SQLite's are 8 threads
// writing through one connection in turns, as SQLite commits one
// transaction at a time and each flushes for itself.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "door_side.hpp"
#include "store/store.hpp"

namespace tarnwick::bench {

inline constexpr std::string_view k_bench_member = "did:dht:benchmember";

// A collaborator's session in the bench's space.
inline std::string member_session(DoorSide& side) {
    std::shared_ptr<const door::LiveSpace> live;
    {
        std::lock_guard lock(side.served->mutex);
        live = side.served->spaces.at("benchspace");
    }
    live->access->roster.set(
        roles::MemberList{{roles::Member{std::string(k_bench_member), roles::Role::collaborator, ""}}});
    return live->access->new_device_session(std::string(k_bench_member), std::string(k_bench_member), std::nullopt);
}

// `count` requests on one session, `window` at a time, the i-th made by
// `request_of(i)`; each reply must begin "200 ". Gives the requests per second.
inline double run_ok(boost::asio::io_context& io, net::Session session,
                     const std::function<std::string(std::size_t)>& request_of, std::size_t count,
                     std::size_t window) {
    return run_streams(io, std::move(session), request_of, count, window,
                       [](const std::string& reply) { return reply.starts_with("200 "); });
}

// `count` operations of another device, for a table, in batches of `batch`.
inline std::vector<std::vector<store::Op>> sync_batches(std::size_t count, std::size_t batch) {
    std::vector<std::vector<store::Op>> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % batch == 0) out.emplace_back();
        store::Op op;
        op.writer = "member:" + std::string(k_bench_member);
        op.key = "row" + std::to_string(i);
        op.value = R"({"n":)" + std::to_string(i) + R"(,"text":"a row of a table"})";
        op.hlc = 1'700'000'000'000 + i;
        op.by = "theirdevice";
        op.oseq = i + 1;
        out.back().push_back(std::move(op));
    }
    return out;
}

// The batches as SYNC bodies: one operation a line.
inline std::vector<std::string> sync_bodies(const std::vector<std::vector<store::Op>>& batches) {
    std::vector<std::string> out;
    for (const auto& batch : batches) {
        std::string body;
        for (const auto& op : batch) body += op.to_json_text() + "\n";
        out.push_back(std::move(body));
    }
    return out;
}

// Pushes every body, one after another, into a fresh table; operations per second.
inline double sync_through_door(net::Session session, const std::string& token,
                                const std::vector<std::string>& bodies, std::size_t count) {
    static std::atomic<int> runs{0};
    const std::string line = "SYNC 18446744073709551615 t:synced" + std::to_string(++runs) + " s:" + token + "\n";
    std::vector<std::string> requests;
    for (const auto& body : bodies) requests.push_back(line + body);
    const Timer timer;
    for (const auto& request : requests) {
        const std::string reply = ask_once(session, request);
        if (!reply.starts_with("200 ")) die("SYNC answered " + reply.substr(0, 200));
    }
    return static_cast<double>(count) / timer.seconds();
}

// The same batches merged straight into a fresh store; operations per second.
inline double merge_direct(const std::filesystem::path& folder, const std::vector<std::vector<store::Op>>& batches,
                           std::size_t count) {
    static std::atomic<int> runs{0};
    const auto log = folder / ("direct" + std::to_string(++runs) + ".jsonl");
    auto store = store::Store::open(log, "door");
    if (!store) die("opening a store");
    const store::Check none = [](const store::Op&) { return false; };
    const Timer timer;
    for (const auto& batch : batches)
        if (!store->merge_checked(batch, none)) die("merging");
    return static_cast<double>(count) / timer.seconds();
}

// The row the i-th KV.PUT writes: its key in the table's store, and its value.
inline std::string put_key(std::size_t i) { return "k" + std::to_string(i % 1000); }
inline constexpr std::string_view k_put_value = R"({"n":1})";

// A fresh SQLite database (WAL, synchronous=FULL) with a table of rows.
class SqliteRows {
public:
    explicit SqliteRows(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        check(sqlite3_open(file.c_str(), &db_), "open");
        check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr),
              "pragmas");
        check(sqlite3_exec(db_, "CREATE TABLE rows(key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr, nullptr),
              "schema");
        check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO rows(key, value) VALUES (?1, ?2)", -1, &insert_,
                                 nullptr),
              "prepare");
    }
    ~SqliteRows() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    SqliteRows(const SqliteRows&) = delete;
    SqliteRows& operator=(const SqliteRows&) = delete;

    // One row, one transaction: durable when it returns.
    void put(const std::string& key) {
        sqlite3_bind_text(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 2, k_put_value.data(), static_cast<int>(k_put_value.size()), SQLITE_STATIC);
        if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
        sqlite3_reset(insert_);
    }

private:
    void check(int rc, const char* what) {
        if (rc != SQLITE_OK) die(std::string("sqlite ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

// `count` rows into a fresh database by `writers` threads, each row its own
// transaction; rows per second.
inline double sqlite_puts(const std::filesystem::path& folder, std::size_t count, std::size_t writers) {
    static std::atomic<int> runs{0};
    SqliteRows db(folder / ("rows" + std::to_string(++runs) + ".sqlite"));
    std::mutex turn;
    std::atomic<std::size_t> next{0};
    const Timer timer;
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                const std::string key = "notes/" + put_key(i);
                std::lock_guard lock(turn);
                db.put(key);
            }
        });
    }
    for (auto& t : threads) t.join();
    return static_cast<double>(count) / timer.seconds();
}

// Where one writer's flush goes on this disk: `count` lines of a KV.PUT's
// size, each written and flushed with fdatasync, appended to a growing file
// (as the op log grows; its blocks set aside ahead with FALLOC_FL_KEEP_SIZE,
// as the log sets them aside) or written over blocks already written and
// flushed (a file whose tail was filled ahead of time, as a reused journal
// is). Microseconds a line.
inline double flushed_lines_us(const std::filesystem::path& file, std::size_t count, bool over_written) {
    std::filesystem::remove(file);
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + file.string());
    const std::string line(300, 'x');
    const auto length = static_cast<off_t>(count * line.size() + (256 << 10));
    if (over_written) {
        const std::string zeros(1 << 20, '\0');
        for (off_t at = 0; at < length; at += static_cast<off_t>(zeros.size()))
            if (::pwrite(fd, zeros.data(), zeros.size(), at) != static_cast<ssize_t>(zeros.size())) die("pwrite");
        if (::fsync(fd) != 0) die("fsync");
    } else {
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
    }
    const Timer timer;
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<off_t>(i * line.size());
        if (::pwrite(fd, line.data(), line.size(), at) != static_cast<ssize_t>(line.size())) die("pwrite");
        if (::fdatasync(fd) != 0) die("fdatasync");
    }
    const double us = timer.seconds() * 1e6 / static_cast<double>(count);
    ::close(fd);
    std::filesystem::remove(file);
    return us;
}

}  // namespace tarnwick::bench
