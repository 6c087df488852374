// Also a stored zip of 100 MiB adopted through POST
// /owner/api/frames/adopt_zip over the real local server against `unzip -q`
// of the same file into a fresh folder, and GET /owner/api/frames/{id}/files
// of a 4 MiB frame against remix::read_files alone, then against the reader
// with the answer's bytes sent across a loopback TCP connection.
//
// Installing a frame from a catalog: a package of 500 files (16 MiB of bytes
// that do not compress, made by tar -czf) served by a loopback HTTP server
// in this process, installed with library::install (download, SHA-256,
// unpack into staging, manifest, swap into place), against the same steps
// by hand: `curl` to a file, `sha256sum` of it and `tar -xzf` into a fresh
// folder, run as one shell line. Every run installs into a fresh folder,
// removed outside the timing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "live_profile.hpp"
#include "owner_server.hpp"
#include "programs.hpp"
#include "frames/install.hpp"
#include "frames/library.hpp"
#include "frames/remix.hpp"
#include "loopback_http.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_frames_install {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// A frame folder of `files` files, `total` bytes of noise in all, spread
// over folders two deep.
void make_frame(const fs::path& frame, int files, std::size_t total) {
    const std::size_t each = total / static_cast<std::size_t>(files);
    std::string bytes(total, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    for (int i = 0; i < files; ++i) {
        const auto at = static_cast<std::size_t>(i) * each;
        const fs::path file = i == 0 ? frame / "frame.json"
                                     : frame / ("d" + std::to_string(i % 8)) / ("e" + std::to_string(i % 40)) /
                                           ("f" + std::to_string(i) + ".js");
        fs::create_directories(file.parent_path());
        const std::string_view content =
            i == 0 ? std::string_view("{\"name\":\"Bench\"}") : std::string_view(bytes).substr(at, each);
        if (auto written = write_whole(file, content, {.mode = 0644, .flush = false, .before_rename = {}}); !written)
            bench::die(written.error().message);
    }
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode(ByteView(digest, length));
}

// `count` text files of `each` bytes of letters under `frame`, with its
// frame.json.
void text_frame(const fs::path& frame, int count, std::size_t each, std::string_view manifest) {
    std::string letters(each, 'a');
    for (std::size_t i = 0; i < each; ++i) letters[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
    fs::create_directories(frame / "public");
    if (!write_whole(frame / "frame.json", manifest, {.mode = 0644, .flush = false, .before_rename = {}}))
        bench::die("frame.json");
    for (int i = 0; i < count; ++i)
        if (!write_whole(frame / "public" / ("f" + std::to_string(i) + ".js"), letters,
                         {.mode = 0644, .flush = false, .before_rename = {}}))
            bench::die("a frame file");
}

// Two ends of one loopback TCP connection, neither of them blocking:
// `carry` passes bytes from one to the other on this thread, so that what
// it costs is the kernel's copies of them, with no thread to wake between.
class LoopbackPair {
public:
    LoopbackPair() {
        const auto [listener, port] = bench::loopback_listener();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (in_ < 0 || ::connect(in_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) bench::die("connecting");
        out_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (out_ < 0 || ::fcntl(in_, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(out_, F_SETFL, O_NONBLOCK) != 0)
            bench::die("accepting");
    }
    ~LoopbackPair() {
        ::close(in_);
        ::close(out_);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    std::string carry(const std::string& bytes) {
        std::string got;
        got.resize_and_overwrite(bytes.size(), [&](char* at, std::size_t) {
            std::size_t sent = 0;
            for (std::size_t done = 0; done < bytes.size();) {
                if (sent < bytes.size()) {
                    const ssize_t n = ::send(out_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    if (n > 0) sent += static_cast<std::size_t>(n);
                    else if (errno != EAGAIN) bench::die("sending");
                }
                const ssize_t n = ::recv(in_, at + done, bytes.size() - done, 0);
                if (n > 0) done += static_cast<std::size_t>(n);
                else if (n == 0 || errno != EAGAIN) bench::die("receiving");
            }
            return bytes.size();
        });
        return got;
    }

private:
    int in_ = -1;
    int out_ = -1;
};

// A stored zip through the owner API against unzip, and a frame's source
// read through it against the reader alone, and against the reader with its
// answer's bytes carried across a loopback connection: the part of the
// route's time that no server of this answer avoids here.
void making_routes(bool tiny, int runs) {
    const bench::BenchProfile profile("frames-making");
    daemon::Daemon& d = *profile.d;
    const fs::path box = profile.root / "box";
    const int zip_files = tiny ? 8 : 200;
    const std::size_t zip_each = tiny ? 64 * 1024 : 512 * 1024;
    text_frame(box / "zipped", zip_files, zip_each, R"({"name":"Zipped"})");
    const fs::path zip = box / "zipped.zip";
    if (!bench::run_program({"sh", "-c", "cd '" + (box / "zipped").string() + "' && zip -q -0 -r '" + zip.string() + "' ."}))
        bench::die("zip -0 failed");
    const auto archive = read_file(zip);
    if (!archive) bench::die(archive.error().message);
    const double mib = static_cast<double>(archive->size()) / (1024.0 * 1024.0);
    const fs::path frames = library::dir(d.dir());
    bench::OwnerServer server(profile.d);
    int n = 0;
    auto adopted = [&] {
        bench::Timer t;
        const auto [status, body] = server.ask("POST", "/owner/api/frames/adopt_zip", *archive);
        const double rate = mib / t.seconds();
        if (status != 200) bench::die("adopt_zip answered " + std::to_string(status) + ": " + body);
        if (bench::count_files(frames / "zipped") != static_cast<std::size_t>(zip_files) + 1)
            bench::die("the adopted frame lacks files");
        (void)remove_tree(frames / "zipped");
        return rate;
    };
    auto unzipped = [&] {
        const fs::path out = box / ("out" + std::to_string(n++));
        bench::Timer t;
        if (!bench::run_program({"unzip", "-q", zip.string(), "-d", out.string()})) bench::die("unzip failed");
        const double rate = mib / t.seconds();
        if (bench::count_files(out) != static_cast<std::size_t>(zip_files) + 1) bench::die("unzip left other files");
        (void)remove_tree(out);
        return rate;
    };
    std::printf("a stored zip of %d files, %.1f MiB, %d interleaved runs a side (higher is better); goal: at least 1/1.5 of unzip's rate\n",
                zip_files + 1, mib, runs);
    bench::report("POST /owner/api/frames/adopt_zip", "MiB/s", bench::interleave(runs, !tiny, adopted, unzipped),
                  "unzip -q");

    // A frame of 4 MiB of text, read through the route and by the reader.
    const int text_files = 64;
    const std::size_t text_each = (tiny ? 256 * 1024 : remix::k_read_total_max) / text_files - 64;
    text_frame(frames / "source", text_files, text_each, R"({"name":"Source"})");
    const int per_run = tiny ? 2 : 10;
    auto through_route = [&] {
        bench::Timer t;
        for (int i = 0; i < per_run; ++i) {
            const auto [status, body] = server.ask("GET", "/owner/api/frames/source/files");
            if (status != 200 || body.size() < static_cast<std::size_t>(text_files) * text_each)
                bench::die("GET files answered " + std::to_string(status));
        }
        return t.seconds() * 1e3 / per_run;
    };
    auto by_reader = [&] {
        bench::Timer t;
        for (int i = 0; i < per_run; ++i) {
            auto read = remix::read_files(frames / "source");
            if (!read || read->size() != static_cast<std::size_t>(text_files) + 1) bench::die("read_files failed");
        }
        return t.seconds() * 1e3 / per_run;
    };
    std::printf("a frame of %d files, %.1f MiB of text, %d reads a run; goal: at most 1.2x\n", text_files + 1,
                static_cast<double>(text_files * text_each) / (1024.0 * 1024.0), per_run);
    bench::report("GET /owner/api/frames/{id}/files", "ms", bench::interleave(runs, !tiny, through_route, by_reader),
                  "remix::read_files");
    const std::string answer = server.ask("GET", "/owner/api/frames/source/files").second;
    LoopbackPair pair;
    auto read_and_carried = [&] {
        bench::Timer t;
        for (int i = 0; i < per_run; ++i) {
            auto read = remix::read_files(frames / "source");
            if (!read || read->size() != static_cast<std::size_t>(text_files) + 1) bench::die("read_files failed");
            if (pair.carry(answer).size() != answer.size()) bench::die("the loopback lost bytes");
        }
        return t.seconds() * 1e3 / per_run;
    };
    std::printf("the same, against the reader and %.1f MiB, the answer's size, over loopback TCP\n",
                static_cast<double>(answer.size()) / (1024.0 * 1024.0));
    bench::report("GET /owner/api/frames/{id}/files", "ms", bench::interleave(runs, !tiny, through_route, read_and_carried),
                  "read_files + loopback");
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 40 : 500;
    const std::size_t total = tiny ? 1024 * 1024 : 16 * 1024 * 1024;
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-install-" + std::to_string(::getpid()));
    (void)remove_tree(box);
    make_frame(box / "src" / "bench", files, total);
    const fs::path package_file = box / "bench.tgz";
    if (!bench::run_program({"tar", "-C", (box / "src").string(), "-czf", package_file.string(), "bench"}))
        bench::die("tar -czf failed");
    const auto package = read_file(package_file);
    if (!package) bench::die(package.error().message);
    const std::string digest = sha256_hex(*package);

    tarnwick::testing::LoopbackHttp server(100'000);
    server.put("/bench.tgz", {200, *package});
    library::CatalogItem item;
    item.id = "bench";
    item.package_url = server.url("/bench.tgz");
    item.package_sha256 = digest;
    const fs::path profile = box / "profile";

    const double mib = static_cast<double>(package->size()) / (1024.0 * 1024.0);
    int n = 0;
    auto fresh = [&] { return box / ("out" + std::to_string(n++)); };
    auto done_with = [&](const fs::path& out) {
        if (bench::count_files(out) != static_cast<std::size_t>(files)) bench::die("a run left other than every file");
        (void)remove_tree(out);
    };

    auto ours = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        auto installed = library::install(item, out / "bench", library::Consent::unchecked(), profile);
        const double rate = mib / t.seconds();
        if (!installed) bench::die("install failed");
        done_with(out / "bench");
        (void)remove_tree(out);
        return rate;
    };
    auto by_hand = [&] {
        const fs::path out = fresh();
        const fs::path got = box / "got.tgz";
        bench::Timer t;
        const std::string line = "mkdir -p '" + out.string() + "' && curl -s -f -o '" + got.string() + "' '" +
                                 *item.package_url + "' && echo '" + digest + "  " + got.string() +
                                 "' | sha256sum -c --quiet - && tar -xzf '" + got.string() + "' -C '" +
                                 out.string() + "'";
        if (!bench::run_program({"sh", "-c", line})) bench::die("curl, sha256sum and tar -xzf failed");
        const double rate = mib / t.seconds();
        fs::remove(got);
        done_with(out);
        return rate;
    };

    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, by_hand);
    std::printf("a package of %d files, %.1f MiB, from a loopback server, %d interleaved runs a side (higher is better)\n",
                files, mib, bench::runs(argc, argv));
    bench::report("install", "MiB/s", pair, "curl+sha256sum+tar -xzf");
    (void)remove_tree(box);
    making_routes(tiny, bench::runs(argc, argv));
    return 0;
}

}  // namespace tarnwick_bench_frames_install

TARNWICK_BENCH_MAIN(frames_install)
