// The embedded web client as the site serves it: every fixed route, the
// control room's and the hosting tab's tables, the stamped pill, the icons,
// the manifest, the person's stylesheets and the fonts.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tarnwick/version.hpp"
#include "web/client_files.hpp"
#include "web/guard.hpp"
#include "web/route_tables.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::client_files_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_script = "text/javascript; charset=utf-8";
constexpr std::string_view k_not_served = " is not served in this build";

// The expected bytes are read from the source tree and, for generated files, from the build
// folder. The tests therefore need both on disk, though the site serves from its embedded tables.
const fs::path k_source = fs::path(TARNWICK_TEST_DATA) / ".." / "..";
const fs::path k_made = fs::path(TARNWICK_BINARY_DIR) / "generated" / "assets";

// Binary mode keeps the bytes as they are. A missing file fails the test but does not stop it: the
// result is then an empty string, and the comparison that follows fails too.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header_or_none(const Response& answer, std::string_view name) {
    return std::string(header(answer.headers, name).value_or("(none)"));
}

// Lowest byte first, as the icon format stores its numbers: 00 01 00 00 is 256. The cast to
// unsigned char matters, because a byte such as 0x89 held in a signed char would spread its sign
// over the upper bits. The caller must make sure that four bytes are there.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < 4; ++i) out |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return out;
}
// Highest byte first, as PNG stores its numbers: 00 00 00 B4 is 180.
std::uint32_t big32(std::string_view bytes, std::size_t at) {
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < 4; ++i) out = (out << 8) | static_cast<unsigned char>(bytes[at + i]);
    return out;
}

// A PNG's width and height from its header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << "not a PNG";
    // The 8-byte signature is followed by the chunk's length in 4 bytes and its name at 12. After
    // the name come the width at 16 and the height at 20.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    return {big32(png, 16), big32(png, 20)};
}

class ClientFilesTest : public testing::WebTest {
protected:
    Response get(std::string target) { return answer_of(serve(request("GET", std::move(target)))); }
};

// What this build ships at a fixed route: its type, cache rule and source.
struct Shipped {
    std::string_view path;
    std::string_view type;
    std::string_view cache;  // "(none)" for no cache-control
    fs::path source;         // empty: checked on its own (the stamped pill)
};

TEST_F(ClientFilesTest, EveryFixedRouteServesItsFileOrSaysItIsNotBuilt) {
    // To ship another fixed file, add its row here. A route without a row is expected to answer
    // 501, so the test fails as soon as such a route begins to serve something. The pill has no
    // source because its bytes differ from the file's; a test of its own covers them.
    const Shipped shipped[] = {
        {"/v/pill.js", k_script, "no-cache", {}},
        {"/v/manifest.webmanifest", "application/manifest+json", "(none)", k_source / "assets/web/manifest.webmanifest"},
        {"/v/icon.svg", "image/svg+xml", "(none)", k_source / "assets/web/icon.svg"},
        {"/v/orb.svg", "image/svg+xml", "(none)", k_source / "assets/web/orb.svg"},
        {"/v/favicon.ico", "image/x-icon", "(none)", k_made / "favicon.ico"},
        {"/favicon.ico", "image/x-icon", "(none)", k_made / "favicon.ico"},
        {"/v/apple-touch-icon.png", "image/png", "(none)", k_made / "apple-touch-icon.png"},
        {"/v/device.js", k_script, "no-cache", k_source / "assets/web/device.js"},
        {"/v/mark.js", k_script, "no-cache", k_source / "assets/web/mark.js"},
        {"/v/avatar.js", k_script, "no-cache", k_source / "assets/web/avatar.js"},
        {"/v/tile.js", k_script, "no-cache", k_source / "assets/web/tile.js"},
        {"/v/chassis.js", k_script, "no-cache", k_source / "assets/web/chassis.js"},
        {"/v/framelib.js", k_script, "no-cache", k_made / "framelib.js"},
        {"/v/door.js", k_script, "no-cache", k_source / "assets/web/door.js"},
        {"/v/hail.js", k_script, "no-cache", k_source / "assets/web/hail.js"},
        {"/v/ops.js", k_script, "no-cache", k_source / "assets/web/ops.js"},
        {"/v/dialog.js", k_script, "no-cache", k_source / "assets/web/dialog.js"},
        {"/v/signs.js", k_script, "no-cache", k_source / "assets/web/signs.js"},
        {"/v/loading.js", k_script, "no-cache", k_source / "assets/web/loading.js"},
        {"/v/viewer.js", k_script, "no-cache", k_source / "assets/web/viewer.js"},
        {"/v/who.js", k_script, "no-cache", k_source / "assets/web/who.js"},
        {"/v/home.js", k_script, "no-cache", k_source / "assets/web/home.js"},
        {"/v/", "text/html; charset=utf-8", "(none)", k_source / "assets/web/index.html"},
        {"/v/index.html", "text/html; charset=utf-8", "(none)", k_source / "assets/web/index.html"},
        {"/v/seat.html", "text/html; charset=utf-8", "(none)", k_source / "assets/web/seat.html"},
        {"/v/a/", "text/html; charset=utf-8", "(none)", k_source / "assets/web/a/index.html"},
        {"/v/a/a.js", k_script, "no-cache", k_source / "assets/web/a/a.js"},
        {"/v/a/answer.js", k_script, "no-cache", k_source / "assets/web/a/answer.js"},
    };
    std::size_t fixed = 0;
    std::size_t built = 0;
    for (const auto& row : public_route_rows(false)) {
        // The route table itself drives the loop, so a new client file route is tested without
        // being named here. Rows with other handlers are skipped.
        if (row.ways != "GET client_file") continue;
        ++fixed;
        const Response answer = get(std::string(row.path));
        EXPECT_NE(answer.status, 404) << row.path;
        const auto* ships = std::find_if(std::begin(shipped), std::end(shipped),
                                         [&](const Shipped& s) { return s.path == row.path; });
        // A route that exists without a file must say so: a 501 with a sentence such as "GET
        // /v/x.js is not served in this build", and not a 404.
        if (ships == std::end(shipped)) {
            EXPECT_EQ(answer.status, 501) << row.path;
            EXPECT_EQ(answer.bytes(), "GET " + std::string(row.path) + std::string(k_not_served));
            continue;
        }
        ++built;
        EXPECT_EQ(answer.status, 200) << row.path;
        EXPECT_EQ(header_or_none(answer, "content-type"), ships->type) << row.path;
        EXPECT_EQ(header_or_none(answer, "cache-control"), ships->cache) << row.path;
        if (!ships->source.empty()) {
            // The comparison sits inside EXPECT_TRUE so that a mismatch names the path and does
            // not print two whole files.
            EXPECT_TRUE(answer.bytes() == file_bytes(ships->source)) << row.path;
        }
    }
    EXPECT_EQ(fixed, 38u);
    // The loop only sees routes, so a row in `shipped` whose route is missing would go unnoticed
    // without this count. With 28 rows and 38 routes, ten routes answer 501.
    EXPECT_EQ(built, std::size(shipped)) << "every shipped file has its route";
    // HEAD goes through the same handler.
    const Response head = answer_of(serve(request("HEAD", "/v/icon.svg")));
    EXPECT_EQ(head.status, 200);
    // At this level the answer to a HEAD still carries the full bytes, so its length is that of
    // the file.
    EXPECT_EQ(head.bytes().size(), file_bytes(k_source / "assets/web/icon.svg").size());
}

TEST_F(ClientFilesTest, TheRoomAndHostingTablesServeTheirNamesAndNothingElse) {
    // An empty table would make the loop below pass without checking anything.
    EXPECT_FALSE(assets::room().empty());
    for (const auto& [family, prefix] : {std::pair(assets::room(), "/owner/"), std::pair(assets::hosting(), "/v/h/")}) {
        for (const auto& file : family) {
            const Response answer = get(prefix + std::string(file.name));
            EXPECT_EQ(answer.status, 200) << file.name;
            EXPECT_FALSE(header_or_none(answer, "content-type").empty()) << file.name;
            if (file.name.ends_with(".js")) {
                EXPECT_EQ(header_or_none(answer, "content-type"), k_script);
            }
            EXPECT_EQ(header_or_none(answer, "cache-control"), "no-cache") << file.name;
            // Equal addresses, not just equal text: the answer points into the embedded table. A
            // change that builds a string for each request would pass the other checks and fail
            // here.
            EXPECT_EQ(answer.bytes().data(), file.bytes.data()) << "served in place, not copied";
        }
    }
    const Response jsqr = get("/owner/vendor/jsqr.js");
    EXPECT_EQ(jsqr.status, 200);
    // The served name is all lower case while the package's file is jsQR.js, so the name in the
    // URL cannot be used to find the source.
    EXPECT_TRUE(jsqr.bytes() == file_bytes(k_source / "assets/vendor/node_modules/jsqr/dist/jsQR.js"));

    // The lookup wants the exact name: another case, an encoded "..", a trailing slash and a
    // licence file the table does not list all miss. A miss has neither a body nor a content type.
    for (const char* missing : {"/owner/vendor/jsqr.LICENSE", "/owner/App.js", "/owner/%2e%2e/app.js",
                                "/owner/vendor/jsqr.js/", "/v/h/hub.js", "/v/h/frames/poll/LICENSE.txt"}) {
        const Response answer = get(missing);
        EXPECT_EQ(answer.status, 404) << missing;
        EXPECT_TRUE(answer.bytes().empty()) << missing;
        EXPECT_EQ(header_or_none(answer, "content-type"), "(none)") << missing;
    }
}

// The room's shell is one source under two names: as the page it carries
// its type alone, as a room file "no-cache" like the room's other files,
// each of which is its source's bytes with the type of its ending.
TEST_F(ClientFilesTest, TheRoomShellIsOnePageUnderTwoNamesBesideItsFiles) {
    const fs::path shell = k_source / "assets/web/room/index.html";
    const Response page = get("/owner/");
    const Response file = get("/owner/index.html");
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(file.status, 200);
    EXPECT_TRUE(page.bytes() == file_bytes(shell));
    EXPECT_EQ(page.bytes().data(), file.bytes().data()) << "embedded once";
    EXPECT_EQ(header_or_none(page, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_or_none(page, "cache-control"), "(none)");
    EXPECT_EQ(header_or_none(file, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_or_none(file, "cache-control"), "no-cache");

    const std::pair<std::string_view, std::string_view> files[] = {
        {"app.js", k_script}, {"model.js", k_script}, {"ui.js", k_script},
        {"queue.js", k_script}, {"app.css", "text/css; charset=utf-8"},
        {"devices.js", k_script}, {"members.js", k_script}, {"take.js", k_script}, {"files.js", k_script},
        {"people.js", k_script}, {"mail.js", k_script}, {"panels.js", k_script}, {"links.js", k_script},
        {"backups.js", k_script}, {"you.js", k_script}, {"settings.js", k_script}, {"reference.js", k_script},
        {"computer.js", k_script},
    };
    for (const auto& [name, type] : files) {
        const Response answer = get("/owner/" + std::string(name));
        EXPECT_EQ(answer.status, 200) << name;
        EXPECT_EQ(header_or_none(answer, "content-type"), type) << name;
        EXPECT_EQ(header_or_none(answer, "cache-control"), "no-cache") << name;
        // The served name is also the file's name under assets/web/room, so a row needs only the
        // name and its type.
        EXPECT_TRUE(answer.bytes() == file_bytes(k_source / "assets/web/room" / name)) << name;
    }
    // The page lets no script run but the origin's own files.
    EXPECT_NE(page.bytes().find("script-src 'self'"), std::string_view::npos);
    // This finds only a bare tag. A script tag with a src attribute does not match and is wanted.
    EXPECT_EQ(page.bytes().find("<script>"), std::string_view::npos);
}

// Who may frame a page of the room's origin goes out as a header: a
// browser ignores frame-ancestors in a page's own policy and complains of
// it on every load.
TEST_F(ClientFilesTest, ThePagesSayWhoMayFrameThemInAHeaderOnly) {
    for (const char* path : {"/owner/", "/owner/index.html", "/owner/enter", "/owner/recovery", "/v/", "/v/index.html"}) {
        const Response answer = get(path);
        ASSERT_EQ(answer.status, 200) << path;
        EXPECT_EQ(header_or_none(answer, "content-security-policy"), "frame-ancestors 'self'") << path;
        const std::string page(answer.bytes());
        // The page must still have a policy of its own. Without this check a page that lost it
        // altogether would pass the next line.
        EXPECT_NE(page.find(R"(<meta http-equiv="Content-Security-Policy")"), std::string::npos) << path;
        EXPECT_EQ(page.find("frame-ancestors"), std::string::npos) << path;
    }
}

// The entrance and the recovery page: served whole as pages, their
// scripts and sheet as control-room files, and nothing on them that a
// same-origin script could be smuggled through.
TEST_F(ClientFilesTest, TheEntranceAndRecoveryPagesShipWithTheirFiles) {
    const std::pair<const char*, const char*> pages[] = {{"/owner/enter", "assets/web/owner/enter.html"},
                                                         {"/owner/recovery", "assets/web/owner/recovery.html"}};
    // Group 1 is the address, and only addresses that begin with "/" are collected. The raw string
    // needs its own delimiter, since the pattern contains a parenthesis followed by a quote, which
    // would end a plain one.
    const std::regex referenced(R"re((?:src|href)="(/[^"]*)")re");
    // Three ways to run script without a file: a script tag that has no src, an attribute such as
    // onclick=, and a javascript: address. The lookahead lets `<script type="module"
    // src="/owner/enter.js">` pass but catches `<script type="module">`.
    const std::regex inline_script(R"re(<script(?![^>]*\ssrc=)[^>]*>|\son[a-z]+\s*=|javascript:)re",
                                   std::regex::icase);
    for (const auto& [path, source] : pages) {
        const Response answer = get(path);
        ASSERT_EQ(answer.status, 200) << path;
        EXPECT_EQ(header_or_none(answer, "content-type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(header_or_none(answer, "cache-control"), "(none)") << path;
        // A named copy is needed here: the regex iterators below point into this string and must
        // not outlive it.
        const std::string page(answer.bytes());
        EXPECT_TRUE(page == file_bytes(k_source / source)) << path;
        EXPECT_NE(page.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; )"),
                  std::string::npos)
            << path;
        EXPECT_FALSE(std::regex_search(page, inline_script)) << path << ": a script that is not its own file";
        // Everything a page names is served: a page that asks for a file
        // the tables lack would load without its logic or its looks.
        std::size_t named = 0;
        for (std::sregex_iterator it(page.begin(), page.end(), referenced), end; it != end; ++it, ++named) {
            const Response linked = get((*it)[1].str());
            EXPECT_EQ(linked.status, 200) << path << " names " << (*it)[1].str();
        }
        // Guards the loop itself: if the pattern stopped matching, no link would be fetched and
        // the test would pass unseen.
        EXPECT_GE(named, 4u) << path;
    }
    const std::pair<const char*, const char*> room_files[] = {{"/owner/enter.js", "assets/web/room/enter.js"},
                                                              {"/owner/recovery.js", "assets/web/room/recovery.js"},
                                                              {"/owner/enter.css", "assets/web/room/enter.css"}};
    for (const auto& [path, source] : room_files) {
        const Response answer = get(path);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(header_or_none(answer, "cache-control"), "no-cache") << path;
        EXPECT_TRUE(answer.bytes() == file_bytes(k_source / source)) << path;
    }
    EXPECT_EQ(header_or_none(get("/owner/enter.css"), "content-type"), "text/css; charset=utf-8");
}

TEST(NamedFile, TheFirstEqualNameAnswersAndOnlyAnEqualOne) {
    // Two entries share a name, and the first in table order wins. The names tried below are near
    // misses: one letter short, a longer ending, another case, a leading slash, nothing, and a
    // folder that is only the beginning of a name.
    const assets::File table[] = {
        {"frames/x/LICENSE.txt", "text/plain; charset=utf-8", "no-cache", "first"},
        {"hub.js", "text/javascript; charset=utf-8", "no-cache", "hub"},
        {"frames/x/LICENSE.txt", "text/plain; charset=utf-8", "no-cache", "second"},
    };
    const Response first = named_file(table, "frames/x/LICENSE.txt");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.bytes(), "first");
    EXPECT_EQ(header(first.headers, "content-type"), "text/plain; charset=utf-8");
    for (const char* other : {"hub.j", "hub.js.map", "Hub.js", "/hub.js", "", "frames/x"}) {
        const Response answer = named_file(table, other);
        EXPECT_EQ(answer.status, 404) << other;
        EXPECT_TRUE(answer.bytes().empty()) << other;
    }
}

TEST(HostingTab, TheLoopbackListenerRefusesItsPathsFirst) {
    Request r;
    r.method = "GET";
    r.target = "/v/h/hub.js";
    r.headers.emplace_back("Host", "127.0.0.1:8080");
    r.peer = "127.0.0.1";
    // The refusal goes by the path alone, before any lookup. The site itself has no file of this
    // name and answers 404 for it, but on the loopback listener the 403 comes first.
    const auto refused = listener_refusal(r, OwnHosts::loopback(8080, std::nullopt));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, k_no_frame_code);
}

TEST_F(ClientFilesTest, ThePillIsStampedOnceAndTheSameForEveryone) {
    std::string expected = file_bytes(k_source / "assets/web/pill.js");
    const std::string placeholder = "'__BUILD__'";
    const auto at = expected.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    // The stamp replaces one occurrence, so a second placeholder in the source would reach the
    // browser unreplaced.
    ASSERT_EQ(expected.find(placeholder, at + 1), std::string::npos) << "the placeholder occurs once";
    const std::string words = "'v" + std::string(k_version) + " on this computer'";
    // The quotes belong to the placeholder, so the new words bring their own and the result is
    // still a JavaScript string.
    expected.replace(at, placeholder.size(), words);

    constexpr int k_threads = 8;
    std::vector<Response> answers(k_threads);
    // The barrier lets all eight threads go at the same moment, so that the very first requests
    // for the pill meet while its text is not yet built. It is declared before the threads and so
    // outlives them.
    std::barrier start(k_threads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < k_threads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes only to its own slot of a vector that already has its full
                // size, so no lock is needed.
                answers[static_cast<std::size_t>(i)] = get("/v/pill.js");
            });
    }
    // This must stay behind the block, where the jthreads have joined. Growing the vector earlier
    // could move the slots away from under threads that are still writing.
    answers.push_back(get("/v/pill.js"));
    answers.push_back(get("/v/pill.js"));
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(header_or_none(answer, "content-type"), k_script);
        EXPECT_EQ(header_or_none(answer, "cache-control"), "no-cache");
        EXPECT_EQ(answer.bytes(), expected);
        // The same address in every answer shows that the race led to a single stamped text and
        // not to one for each thread.
        EXPECT_EQ(answer.bytes().data(), answers.front().bytes().data()) << "one text, built once";
        EXPECT_EQ(answer.bytes().find(placeholder), std::string_view::npos);
    }
    EXPECT_NE(expected.find("export const BUILD = " + words + ";"), std::string::npos);
}

TEST_F(ClientFilesTest, TheFaviconHoldsFourPngsAndTheTouchIconIs180Square) {
    const Response ico = get("/favicon.ico");
    EXPECT_EQ(header_or_none(ico, "content-type"), "image/x-icon");
    EXPECT_EQ(ico.bytes(), get("/v/favicon.ico").bytes());
    const std::string_view bytes = ico.bytes();
    // An icon file begins with a 6-byte header and has 16 bytes for each image, so four images
    // need at least 70 bytes. The check comes first because the lines below index into that part.
    ASSERT_GE(bytes.size(), 6u + 4 * 16);
    // The length is given because the text begins with a zero byte, where a plain literal would
    // end. The bytes are a reserved 0 and the type 1 for icons, lowest byte first.
    EXPECT_EQ(bytes.substr(0, 4), std::string_view("\0\0\1\0", 4)) << "an icon file";
    ASSERT_EQ(static_cast<unsigned char>(bytes[4]) | (static_cast<unsigned char>(bytes[5]) << 8), 4);
    std::set<std::uint32_t> sizes;
    for (std::size_t i = 0; i < 4; ++i) {
        // The entries begin at 6, 22, 38 and 54. In each, the width and height are single bytes,
        // the image's length is at 8 and its offset in the file at 12.
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t width = static_cast<unsigned char>(bytes[entry]);
        const std::uint32_t height = static_cast<unsigned char>(bytes[entry + 1]);
        const std::uint32_t length = little32(bytes, entry + 8);
        const std::uint32_t offset = little32(bytes, entry + 12);
        // The sum is made in std::size_t, so two large 32-bit numbers cannot wrap round to a small
        // one. A wrong entry stops the test here, before the cut below.
        ASSERT_LE(std::size_t{offset} + length, bytes.size());
        // The size that the icon's table states must agree with the one in the PNG it points to,
        // since a browser chooses an image by the table.
        const auto [png_width, png_height] = png_size(bytes.substr(offset, length));
        EXPECT_EQ(png_width, width);
        EXPECT_EQ(png_height, height);
        EXPECT_EQ(width, height);
        sizes.insert(width);
    }
    // A set drops repeats, so four entries can give these four sizes only if each occurs once.
    EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 32, 48, 64}));

    const Response touch = get("/v/apple-touch-icon.png");
    EXPECT_EQ(header_or_none(touch, "content-type"), "image/png");
    EXPECT_EQ(png_size(touch.bytes()), std::pair(180u, 180u));
}

TEST_F(ClientFilesTest, TheManifestListsItsFieldsInOrder) {
    const Response answer = get("/v/manifest.webmanifest");
    // ordered_json keeps the fields as they stand in the file. The plain json type sorts its keys
    // and would hide their order.
    const auto manifest = nlohmann::ordered_json::parse(answer.bytes());
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "short_name", "description", "start_url", "scope", "display",
                                              "background_color", "theme_color", "icons"}));
    EXPECT_EQ(manifest["name"], "Tarnwick");
    EXPECT_EQ(manifest["short_name"], "Tarnwick");
    EXPECT_EQ(manifest["description"], "Open a frame straight from its keeper's machine.");
    EXPECT_EQ(manifest["start_url"], "./");
    EXPECT_EQ(manifest["display"], "standalone");
    EXPECT_EQ(manifest["background_color"], "#0b0f10");
    EXPECT_EQ(manifest["theme_color"], "#0f766e");
    ASSERT_EQ(manifest["icons"].size(), 2u);
    EXPECT_EQ(manifest["icons"][0]["type"], "image/svg+xml");
    EXPECT_EQ(manifest["icons"][0]["sizes"], "any");
    EXPECT_EQ(manifest["icons"][1]["sizes"], "180x180");
    // The icon addresses are relative to the manifest, which is served under "/v/", so that is put
    // in front before they are fetched.
    for (const auto& icon : manifest["icons"])
        EXPECT_EQ(get("/v/" + icon["src"].get<std::string>()).status, 200) << icon["src"];
}

TEST_F(ClientFilesTest, PrefsServeThePersonsOwnSheetElseTheBuiltInOne) {
    const fs::path folder = d->dir() / "prefs";
    const fs::path own = folder / "os-prefs.css";
    const std::string built_in = file_bytes(k_source / "assets/web/prefs/os-prefs.css");
    // Each call makes a new request, so the steps below also show that the person's file is looked
    // at each time and that an earlier answer is not kept.
    auto sheet = [&] {
        const Response answer = get("/v/prefs/os-prefs.css");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(header_or_none(answer, "content-type"), "text/css; charset=utf-8");
        EXPECT_EQ(header_or_none(answer, "cache-control"), "no-cache");
        return std::string(answer.bytes());
    };
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the next request reads them.
    auto write = [&](std::string_view bytes) {
        std::ofstream(own, std::ios::binary | std::ios::trunc) << bytes;
    };
    EXPECT_EQ(sheet(), built_in) << "no prefs folder";
    fs::create_directories(folder);
    EXPECT_EQ(sheet(), built_in) << "no file in it";
    write("body { color: red; }\n");
    EXPECT_EQ(sheet(), "body { color: red; }\n");
    // An empty file is not taken for a missing one: the person can switch the built-in sheet off
    // this way.
    write("");
    EXPECT_EQ(sheet(), "") << "an empty sheet is the person's";
    write("body { content: \"\xff\xfe\"; }");
    EXPECT_EQ(sheet(), built_in) << "bytes that are not UTF-8";
    // A valid sheet is written before the removal, so that the return to the built-in one is due
    // to the missing file and not to the bad bytes of the step before.
    write("p {}");
    fs::remove(own);
    EXPECT_EQ(sheet(), built_in) << "removed";

    EXPECT_TRUE(get("/v/prefs/frame-prefs.css").bytes() == file_bytes(k_source / "assets/web/prefs/frame-prefs.css"));
    const std::string phosphor(get("/v/prefs/phosphor-light.css").bytes());
    // The font's address must be absolute. Left relative, "./Phosphor-Light…" would be looked up
    // under "/v/prefs/", where no font is served.
    EXPECT_NE(phosphor.find("url(\"/v/fonts/Phosphor-Light.woff2\")"), std::string::npos);
    EXPECT_EQ(phosphor.find("./Phosphor-Light"), std::string::npos);
    EXPECT_NE(phosphor.find(".ph-light"), std::string::npos);
    for (const char* unknown : {"/v/prefs/OS-prefs.css", "/v/prefs/nothing.css", "/v/prefs/..%2fsecret"}) {
        const Response answer = get(unknown);
        EXPECT_EQ(answer.status, 404) << unknown;
        EXPECT_TRUE(answer.bytes().empty()) << unknown;
    }
}

TEST_F(ClientFilesTest, NineFontsAreWoff2CachedForAYearAndOpenToEveryOrigin) {
    const char* names[] = {"Phosphor-Light.woff2",         "InterVariable.woff2",         "InterVariable-Italic.woff2",
                           "xcharter-regular.woff2",       "xcharter-italic.woff2",       "xcharter-bold.woff2",
                           "CommitMono-400-Regular.woff2", "CommitMono-400-Italic.woff2", "CommitMono-700-Regular.woff2"};
    // Ties the list to the embedded table: a tenth font fails here until its name is added above
    // and its headers are checked too.
    EXPECT_EQ(assets::fonts().size(), std::size(names));
    for (const char* name : names) {
        const Response answer = get("/v/fonts/" + std::string(name));
        EXPECT_EQ(answer.status, 200) << name;
        // The whole header list is compared, order included, so an added or moved header fails.
        // 31536000 seconds are 365 days, and "immutable" tells a browser not to ask again in that
        // time, so a changed font should get a new name. Browsers fetch fonts with CORS, so pages
        // of another origin need the "*" to use them.
        EXPECT_EQ(answer.headers, (Headers{{"content-type", "font/woff2"},
                                           {"cache-control", "public, max-age=31536000, immutable"},
                                           {"access-control-allow-origin", "*"},
                                           {"content-security-policy", "frame-ancestors 'self'"},
                                           {"cross-origin-embedder-policy", "credentialless"},
                                           {"cross-origin-resource-policy", "cross-origin"},
                                           {"cross-origin-opener-policy", "same-origin"}}))
            << name;
        // The four-byte signature of a WOFF2 file; it shows that the content fits the declared
        // type.
        EXPECT_TRUE(answer.bytes().starts_with("wOF2")) << name;
    }
    EXPECT_TRUE(get("/v/fonts/InterVariable.woff2").bytes() ==
                file_bytes(k_source / "assets/vendor/node_modules/inter-ui/variable/InterVariable.woff2"));
    for (const char* lower : {"/v/fonts/intervariable.woff2", "/v/fonts/phosphor-light.woff2", "/v/fonts/Inter.woff2"}) {
        const Response answer = get(lower);
        EXPECT_EQ(answer.status, 404) << lower;
        EXPECT_TRUE(answer.bytes().empty()) << lower;
    }
}

}  // namespace
}  // namespace tarnwick::web::client_files_test
