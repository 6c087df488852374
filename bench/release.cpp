// A release's signature check and a managed install, against the tools an
// administrator would pick. `verify_with` of a 64 MiB release (held in
// memory, as the installer holds it) against Debian's `minisign -V` of the
// same file and signature; goal: at most 1.5 times its time. And
// `Managed::install` of a 16 MiB release from a loopback server against what
// it consists of: the same download with the landed client, `minisign -V`,
// the bundle's own extract, `mv` of the tree, `ln -s` and `mv -T` of the
// link; goal: at most 1.3 times their time. The install's extra work is
// the version run of the unpacked program and the flushes that keep a power
// cut from leaving a link to unwritten files, so a second figure sets it
// beside the same steps with `sync` of what it flushes.
//
// The release is a stand-in bundle, a shell script that copies the bytes
// after its `exit` out as its tree's payload (a bundle runtime cannot be
// installed here). Every install goes into a fresh root, removed outside
// the timing. Needs `minisign` (scripts/setup installs it).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "loopback_http.hpp"
#include "programs.hpp"
#include "release/fetch.hpp"
#include "release/managed.hpp"
#include "substrate/https_agent.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_release {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

std::string read_or_die(const fs::path& path) {
    auto text = read_file(path);
    if (!text) bench::die(text.error().message);
    return *text;
}

void write_or_die(const fs::path& path, std::string_view bytes) {
    if (auto written = write_whole(path, bytes, {.mode = 0755, .flush = false, .before_rename = {}}); !written)
        bench::die(written.error().message);
}

// The stand-in bundle of `version` with `payload` after its script.
std::string bundle(const std::string& version, const std::string& payload) {
    std::string script = "#!/bin/sh\n[ \"$1\" = --appimage-extract ] || exit 64\n"
                         "mkdir -p squashfs-root/usr/bin squashfs-root/usr/share || exit 1\n"
                         "printf '#!/bin/sh\\necho " + version + "\\n' > squashfs-root/usr/bin/tarnwick\n"
                         "chmod 755 squashfs-root/usr/bin/tarnwick\n";
    // The payload starts after a line of fixed length: the script's own length.
    const std::string tail_line = "tail -c +XXXXXXXX \"$0\" > squashfs-root/usr/share/payload\nexit 0\n";
    const std::size_t start = script.size() + tail_line.size() + 1;
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08zu", start);
    std::string line = tail_line;
    line.replace(line.find("XXXXXXXX"), 8, digits);
    return script + line + payload;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = bench::runs(argc, argv);
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-release-" + std::to_string(::getpid()));
    (void)remove_tree(box);
    fs::create_directories(box);
    if (!bench::run_program({"sh", "-c", "minisign -G -W -f -p '" + (box / "key.pub").string() + "' -s '" +
                                             (box / "key.sec").string() + "' </dev/null >/dev/null 2>&1"}))
        bench::die("minisign -G failed (scripts/setup installs minisign)");
    const std::string key = base64_encode(as_bytes(read_or_die(box / "key.pub")));
    const auto sign = [&](const fs::path& file) {
        if (!bench::run_program({"sh", "-c", "minisign -S -s '" + (box / "key.sec").string() + "' -m '" +
                                                 file.string() + "' </dev/null >/dev/null 2>&1"}))
            bench::die("minisign -S failed");
        return base64_encode(as_bytes(read_or_die(file.string() + ".minisig")));
    };
    const auto check_by_tool = [&](const fs::path& file) {
        return bench::run_program({"minisign", "-V", "-q", "-p", (box / "key.pub").string(), "-m", file.string()});
    };

    // The signature check.
    const std::size_t size = tiny ? (1u << 20) : (64u << 20);
    const fs::path release_file = box / "release";
    const std::string bytes = noise(size);
    write_or_die(release_file, bytes);
    const std::string signature = sign(release_file);
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    const auto verify_ours = [&] {
        bench::Timer t;
        if (!release::verify_with(key, bytes, signature)) bench::die("verify_with refused a good signature");
        return mib / t.seconds();
    };
    const auto verify_tool = [&] {
        bench::Timer t;
        if (!check_by_tool(release_file)) bench::die("minisign -V refused a good signature");
        return mib / t.seconds();
    };
    const auto verified = bench::interleave(count, !tiny, verify_ours, verify_tool);

    // The install.
    const std::string version = "9.0.0";
    const std::string release = bundle(version, noise(tiny ? (1u << 20) : (16u << 20)));
    const fs::path bundle_file = box / "bundle";
    write_or_die(bundle_file, release);
    release::Available offer{version, "", "", "", sign(bundle_file)};
    tarnwick::testing::LoopbackHttp server(100'000);
    server.put("/bundle", {200, release});
    offer.url = server.url("/bundle");
    const double bundle_mib = static_cast<double>(release.size()) / (1024.0 * 1024.0);
    int n = 0;
    const auto fresh_root = [&] { return box / ("root" + std::to_string(n++)); };
    const auto installed = [&](const fs::path& root) {
        std::error_code ec;
        if (fs::read_symlink(root / "run" / "bench", ec) != fs::path("../app") / version ||
            fs::file_size(root / "app" / version / "usr" / "share" / "payload", ec) + 1 == 0)
            bench::die("an install left no link to its version");
        (void)remove_tree(root);
    };
    const auto install_ours = [&] {
        const fs::path root = fresh_root();
        const auto managed = release::Managed::at(root, "bench", "");
        bench::Timer t;
        if (auto done = managed.install(offer, key); !done) bench::die("install failed: " + done.error().message);
        const double rate = bundle_mib / t.seconds();
        installed(root);
        return rate;
    };
    // The steps by hand; with `flushed`, also flushing what the install
    // flushes (the tree before its move, app/ after it, run/ after the link's).
    const auto by_hand = [&](bool flushed) {
        const fs::path root = fresh_root();
        const fs::path tmp = root / "app" / ".tmp";
        bench::Timer t;
        fs::create_directories(tmp);
        fs::create_directories(root / "run");
        hail::HttpCall call;
        call.url = offer.url;
        call.max_body = release::k_download_max;
        auto got = hail::https_agent(release::k_download_time_out_secs).call(call);
        if (!got || got->status != 200) bench::die("the download failed");
        write_or_die(tmp / "Tarnwick.AppImage", got->body);
        write_or_die(tmp / "Tarnwick.AppImage.minisig", read_or_die(bundle_file.string() + ".minisig"));
        const std::string flush_tree =
            flushed ? "find squashfs-root -type f -exec sync {} + && find squashfs-root -type d -exec sync {} + && " : "";
        const std::string flush_app = flushed ? " && sync .." : "";
        const std::string flush_run = flushed ? " && sync ." : "";
        const std::string line = "cd '" + tmp.string() + "' && minisign -V -q -p '" + (box / "key.pub").string() +
                                 "' -m Tarnwick.AppImage && ./Tarnwick.AppImage --appimage-extract >/dev/null && " +
                                 flush_tree + "mv squashfs-root ../" + version + flush_app +
                                 " && cd ../../run && ln -s ../app/" + version + " bench.new && mv -T bench.new bench" +
                                 flush_run;
        if (!bench::run_program({"sh", "-c", line})) bench::die("the steps by hand failed");
        const double rate = bundle_mib / t.seconds();
        installed(root);
        return rate;
    };
    const auto installs = bench::interleave(count, !tiny, install_ours, [&] { return by_hand(false); });
    const auto flushed_installs = bench::interleave(count, !tiny, install_ours, [&] { return by_hand(true); });

    std::printf("%d interleaved runs a side (higher is better); goals: a check at most 1.5x the tool's time, "
                "an install at most 1.3x its steps'\n", count);
    std::printf("a %.0f MiB release, signed (prehashed) by minisign\n", mib);
    bench::report("verify_with", "MiB/s", verified, "minisign -V");
    std::printf("a %.1f MiB stand-in bundle from a loopback server\n", bundle_mib);
    bench::report("Managed::install", "MiB/s", installs, "download+minisign -V+extract+mv+ln -s+mv -T");
    bench::report("Managed::install", "MiB/s", flushed_installs, "the same with sync of what it flushes");
    (void)remove_tree(box);
    return 0;
}

}  // namespace tarnwick_bench_release

TARNWICK_BENCH_MAIN(release)
