/*
 * Checks the steps an answer can go through: its header line, the content type taken from a name,
 * packing on request, reading a file reply into bytes, and the ndjson lines of a feed. On the way
 * in, it checks how RequestReader gathers the pieces of a request up to a limit. It also checks
 * the log line that counts connections that asked nothing. The tests work on plain values without
 * a running space, and Silent is handed its time as an argument, so no test waits.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "diag/meter.hpp"
#include "door/line.hpp"
#include "door/reply.hpp"

namespace tarnwick::door::reply_test {
namespace {

namespace fs = std::filesystem;

// 15 + 16 asks zlib for the largest window with a gzip wrapper. The output buffer is fixed at 1
// MiB, so a longer body would fail the Z_STREAM_END check.
std::string gunzip(std::string_view packed) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

const Reply::Bytes& bytes_of(const Reply& r) { return std::get<Reply::Bytes>(r.form); }

TEST(ReplyHeader, EachForm) {
    EXPECT_EQ(Reply::bytes(200, "text/plain", "hello").header(), "200 5 text/plain\n");
    EXPECT_EQ(Reply::text(404, "").header(), "404 0 text/plain\n");
    // A file's length comes from the reply's own size field, 12, so /x need not exist.
    const Reply file{Reply::File{"/x", "text/plain; charset=utf-8", {}, 12}};
    EXPECT_EQ(file.header(), "200 12 text/plain; charset=utf-8\n");
    Broadcast<store::Op> feed(4);
    // A watch has no known end, so its length is given as -1.
    const Reply watch{Reply::Watch{{}, "", "", {}, nullptr, feed.subscribe()}};
    EXPECT_EQ(watch.header(), "200 -1 application/x-ndjson\n");
    EXPECT_EQ(watch.header().size(), 28u);
    EXPECT_EQ(Reply::json(201, json{{"a", 1}}).header(), "201 7 application/json\n");
}

TEST(ContentType, ByExtension) {
    // The last extension counts, whatever its case: archive.tar.gz goes by gz, notes.MD by md. A
    // name without an extension, or with a byte outside ASCII in it, falls back to octet-stream,
    // while .png alone still names a type.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"notes.MD", "text/plain; charset=utf-8"}, {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},    {"a/b.Js", "text/javascript; charset=utf-8"},
        {"x.woff2", "font/woff2"},                 {"x.jsonl", "application/json"},
        {"x.", "application/octet-stream"},        {"x.p\xffg", "application/octet-stream"},
        {".png", "image/png"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

TEST(Gzip, OnlyWhenAskedAndWorthIt) {
    const std::string two_k = "[" + std::string(2046, '1') + "]";
    const Reply packed = gzipped_if_asked("KV.LIST x z:gzip", Reply::bytes(200, "application/json", two_k));
    EXPECT_EQ(bytes_of(packed).content_type, "application/json; z=gzip");
    EXPECT_EQ(gunzip(bytes_of(packed).body), two_k);

    struct Case {
        std::string line;
        Reply reply;
    };
    // The entries miss one condition apiece: 1023 bytes is too small, 404 is not a success, png is
    // not a compressible type, z:gzip as the first word is the verb, and z:gzipx is another word.
    std::vector<Case> unchanged;
    unchanged.push_back({"V z:gzip", Reply::bytes(200, "application/json", std::string(1023, 'a'))});
    unchanged.push_back({"V z:gzip", Reply::bytes(404, "text/plain", std::string(2048, 'a'))});
    unchanged.push_back({"V z:gzip", Reply::bytes(200, "image/png", std::string(2048, 'a'))});
    unchanged.push_back({"z:gzip x", Reply::bytes(200, "text/plain", std::string(2048, 'a'))});
    unchanged.push_back({"V z:gzipx", Reply::bytes(200, "text/plain", std::string(2048, 'a'))});
    // A fixed seed gives the same noise on each run. Gzip cannot make it smaller, so the plain
    // body is kept.
    std::mt19937 random(7);
    std::string noise(2048, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    unchanged.push_back({"V z:gzip", Reply::bytes(200, "text/plain", noise)});  // does not shrink
    for (auto& c : unchanged) {
        // Body and type are copied because the reply is moved away two lines below.
        const std::string before = bytes_of(c.reply).body;
        const std::string type = bytes_of(c.reply).content_type;
        const Reply after = gzipped_if_asked(c.line, std::move(c.reply));
        EXPECT_EQ(bytes_of(after).body, before) << c.line;
        EXPECT_EQ(bytes_of(after).content_type, type) << c.line;
    }
    // Types that name a compressible kind anywhere, and the word after a tab.
    EXPECT_NE(bytes_of(gzipped_if_asked("V\tz:gzip", Reply::bytes(200, "image/svg+xml", std::string(2048, 'a'))))
                  .content_type.find("z=gzip"),
              std::string::npos);
}

TEST(IntoOnce, FileRepliesReadWhole) {
    const fs::path dir = fs::path(::testing::TempDir()) / "into_once";
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt") << "hello";
    Reply ok = Reply{Reply::File{dir / "a.txt", "text/plain", {}, 5}}.into_once();
    EXPECT_EQ(bytes_of(ok).status, 200);
    EXPECT_EQ(bytes_of(ok).body, "hello");
    // The file is opened at this point, so one that is not there turns into a 404 although the
    // reply was built as a file.
    Reply missing = Reply{Reply::File{dir / "gone.txt", "text/plain", {}, 5}}.into_once();
    EXPECT_EQ(bytes_of(missing).status, 404);
    EXPECT_EQ(bytes_of(missing).body, "not found");
    // The limit is checked against the size in the reply, so a 5-byte file can stand for one over
    // it. At exactly the limit the reply still goes through.
    Reply big = Reply{Reply::File{dir / "a.txt", "text/plain", {}, k_max_once_file + 1}}.into_once();
    EXPECT_EQ(bytes_of(big).status, 413);
    EXPECT_EQ(bytes_of(big).body, "too large to send this way");
    Reply edge = Reply{Reply::File{dir / "a.txt", "text/plain", {}, k_max_once_file}}.into_once();
    EXPECT_EQ(bytes_of(edge).status, 200);
}

TEST(Ndjson, OneCompactLineCountedAsSent) {
    store::Op op;
    op.seq = 1;
    op.hlc = 2;
    op.writer = "owner:x";
    op.key = "k";
    // The line break inside the value must come out escaped; otherwise the op would take two
    // lines.
    op.value = "v\nw";
    op.by = "r";
    op.oseq = 1;
    // The counter also holds what earlier tests sent, so the test compares its growth and not its
    // value.
    const auto before = meter::DOOR_OUT.load();
    const std::string line = ndjson(op);
    EXPECT_EQ(line, op.to_json_text() + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(meter::DOOR_OUT.load() - before, line.size());
}

TEST(Silent, ReportsAtOnceThenEveryTenMinutes) {
    Silent silent;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
    EXPECT_EQ(silent.count(false, false, "192.0.2.7", t0),
              "door: closed connections that asked nothing in 20 s: 0 through a relay, 0 from this computer, "
              "1 from elsewhere, the last from 192.0.2.7\n");
    EXPECT_EQ(silent.count(false, true, "127.0.0.1", t0 + std::chrono::seconds(30)), std::nullopt);
    EXPECT_EQ(silent.count(true, false, "127.0.0.1", t0 + std::chrono::seconds(599)), std::nullopt);
    // Ten minutes to the second since the last report. The calls that returned nothing were still
    // counted: 599 s and 600 s make 2 through a relay, and 30 s makes 1 from this computer. The
    // count from elsewhere began again at 0, so no last address is named.
    EXPECT_EQ(silent.count(true, false, "127.0.0.1", t0 + std::chrono::seconds(600)),
              "door: closed connections that asked nothing in 20 s: 2 through a relay, 1 from this computer, "
              "0 from elsewhere\n");
}

TEST(RequestReader, TheStreamLimitAndItsFirstByteOver) {
    const std::string piece(1 << 20, 'x');
    // Feeds 1 MiB at a time and cuts the last piece so that exactly `total` bytes go in.
    auto fill = [&](RequestReader& r, std::size_t total) {
        for (std::size_t at = 0; at < total; at += piece.size()) {
            r.feed(std::string_view(piece).substr(0, std::min(piece.size(), total - at)));
        }
    };
    RequestReader at_limit;
    fill(at_limit, k_max_request);
    EXPECT_FALSE(at_limit.too_large());
    auto whole = std::move(at_limit).finish();
    ASSERT_TRUE(std::holds_alternative<std::string>(whole));
    EXPECT_EQ(std::get<std::string>(whole).size(), k_max_request);

    RequestReader over;
    fill(over, k_max_request + 1);
    EXPECT_TRUE(over.too_large());
    over.feed(piece);  // read on and dropped
    auto refused = std::move(over).finish();
    ASSERT_TRUE(std::holds_alternative<Reply>(refused));
    EXPECT_EQ(std::get<Reply>(refused).header(), "413 9 text/plain\n");
    EXPECT_EQ(RequestReader::timed_out().header(), "408 26 text/plain\n");
    EXPECT_LE(over.held(), 4096u) << "past the limit only the first bytes are held";
}

// Pieces of any size, across the reader's own chunks and into one buffer
// for a large request, come back whole and in order, and what is held is
// what was fed.
TEST(RequestReader, PiecesOfAnySizeComeBackWholeAndInOrder) {
    // {1, 65'535, 1, 2} ends its second piece at 65,536 bytes exactly, so the third starts just
    // past it. The empty list must give an empty request, not a refusal.
    const std::vector<std::vector<std::size_t>> cases = {
        {},
        {1},
        {4096, 4096, 4096},
        {1, 65'535, 1, 2},
        {70'000, 3, 200'000, 65'536},
        // Into one buffer once a MiB is passed: exactly there, a part's
        // size, and past the room a part's buffer has.
        {1'048'575, 1, 4096},
        {4096, 4'194'304, 300},
        {600'000, 600'000, 4'194'304},
    };
    for (const auto& sizes : cases) {
        RequestReader reader;
        std::string sent;
        for (std::size_t size : sizes) {
            std::string piece(size, '\0');
            // A cycle of 251 does not line up with sizes that are powers of two, so a chunk lost,
            // doubled or out of place changes the text.
            for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((sent.size() + i) % 251);
            reader.feed(piece);
            sent += piece;
            EXPECT_EQ(reader.held(), sent.size());
        }
        auto whole = std::move(reader).finish();
        ASSERT_TRUE(std::holds_alternative<std::string>(whole));
        EXPECT_EQ(std::get<std::string>(whole), sent) << sizes.size() << " pieces";
    }
}

TEST(Gone, IsTheStoppingError) {
    EXPECT_EQ(gone().kind, ErrorKind::io);
    EXPECT_EQ(gone().message, "this device is stopping");
}

}  // namespace
}  // namespace tarnwick::door::reply_test
