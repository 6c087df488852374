// Installing catalog items: packages made by Debian's tar and gzip (and a
// few hand-made tar headers that tar will not write), served by a loopback
// server; hostile packages refused with their sentence, leaving nothing
// outside the staging folder and the library untouched; folder items; the
// swap over an old copy; consent refused and given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/loopback_http.hpp"
#include "frames/install.hpp"
#include "frames/remix_util.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"

#include <openssl/evp.h>

namespace tarnwick::library {
namespace {

namespace fs = std::filesystem;
using testing::files_under;
using testing::LoopbackHttp;

// Runs install() against packages built on the spot: spill() writes a source folder, pack(),
// gzip() or ustar() make the package, serve() offers it on the loopback server with its digest,
// and put() installs it below the profile's library. SetUp first places an old "notes" frame of
// three files there, and most refusals are checked against it: the same three files must remain
// and the staging root must hold nothing. Downloading, hashing, unpacking, the manifest, consent
// and the final placement each get refusals of their own. The last two tests cover failures of the
// file system and a destination on another one.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets `length` to the bytes it wrote, 32 for SHA-256, so the text has 64 hex
    // digits.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode(ByteView(digest, length));
}

// Single quotes keep spaces and dollar signs from the shell, so the path itself must hold no
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// ASSERT_EQ returns from the function it stands in, which therefore has to be void; a failed
// command fails the test, but the calling helper still runs on.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A ustar header for one entry (tar itself will not write some of these),
// followed by `data` padded to whole blocks.
std::string ustar(const std::string& name, char type, std::uint64_t size, const std::string& data = "") {
    // Starting from zeros leaves the fields not written below empty and ends each text field with
    // a NUL.
    std::string h(512, '\0');
    std::snprintf(h.data(), 100, "%s", name.c_str());
    // Numbers are octal text: seven digits and the NUL of snprintf fill a field of eight bytes.
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    // The size is what the header claims, whatever `data` holds, so a test can declare 3000 bytes
    // and supply 700. Eleven octal digits reach just below 8 GiB, enough for one byte past the
    // budget.
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    // The literal is split because "\000" would be read as one octal escape; in two pieces it
    // gives a NUL followed by the two digits of the version.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined with its own field read as spaces, so this fill has to come after
    // the other fields are written and before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    // Six digits and a NUL take seven bytes; the eighth stays a space, the customary form of this
    // field.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    std::string out = h + data;
    // Rounds up to whole blocks of 512: a header with 2 bytes of data is 514 and becomes 1024, and
    // a header alone stays 512.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

class InstallTest : public testing::TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path library() const { return profile() / "frames"; }
    // Sources and packages lie beside the profile, so they never appear in a listing of the
    // library or the staging root.
    fs::path work() const { return temp() / "work"; }

    // gzip of a raw tar made here.
    std::string gzip(const std::string& tar) {
        spill(work() / "raw.tar", tar);
        // -n leaves name and time out of the gzip header, so the same tar gives the same bytes and
        // the same digest.
        sh("gzip -c -n " + quoted(work() / "raw.tar") + " > " + quoted(work() / "raw.tar.gz"));
        return slurp(work() / "raw.tar.gz");
    }
    // `tar -czf` of the named entries of `folder`.
    std::string pack(const fs::path& folder, const std::string& entries, const std::string& options = "") {
        const fs::path out = work() / "pkg.tgz";
        // Without this a failing tar could leave the previous package to be read as the new one.
        fs::remove(out);
        // `entries` is left unquoted on purpose of splitting: "frame.json link" reaches tar as two
        // names, in that order.
        sh("tar " + options + " -C " + quoted(folder) + " -czf " + quoted(out) + " " + entries);
        return slurp(out);
    }
    // Without `sha` the item carries the true digest of the package; a test passes one to make the
    // two disagree.
    CatalogItem serve(const std::string& id, const std::string& package, std::optional<std::string> sha = {}) {
        server.put("/" + id + ".tgz", {200, package});
        CatalogItem item;
        item.id = id;
        item.package_url = server.url("/" + id + ".tgz");
        item.package_sha256 = sha ? *sha : sha256_of(package);
        return item;
    }
    // Consent is unchecked unless a test passes another, so tests about packages cannot fail on
    // permissions. The destination is named after the item's id, not after anything in the
    // package.
    InstallResult put(const CatalogItem& item, const Consent& consent = Consent::unchecked()) {
        return install(item, library() / item.id, consent, profile());
    }
    // Gives one text for either kind of refusal, and an empty one for success, so it can be
    // streamed into an assertion whatever the outcome.
    static std::string message(const InstallResult& r) {
        if (r) return "";
        if (const auto* e = std::get_if<Error>(&r.error())) return e->message;
        return std::get<NeedsConsent>(r.error()).message();
    }
    // Everything under the profile but the staging root, and whether that
    // root holds anything.
    std::map<std::string, std::string> library_files() const { return files_under(library()); }
    std::map<std::string, std::string> notes_files() const { return files_under(library() / "notes"); }
    // The staging root itself may stay behind as an empty folder; only something inside it counts
    // as left.
    bool staging_left() const { return fs::exists(staging_root(profile())) && !fs::is_empty(staging_root(profile())); }

    // The three files are what the later counts of 3 refer to. old_only.txt and data/kept.json are
    // in none of the packages, so they show whether the old copy is still there or was replaced
    // whole.
    void SetUp() override {
        fs::create_directories(work());
        spill(library() / "notes" / "frame.json", R"({"name":"Old notes"})");
        spill(library() / "notes" / "old_only.txt", "old");
        spill(library() / "notes" / "data" / "kept.json", "{}");
    }

    // gtest builds a new fixture for each test, so counts of served requests start again every
    // time.
    LoopbackHttp server;
};

TEST_F(InstallTest, APackageInOneTopFolderReplacesTheOldCopyWhole) {
    const fs::path src = work() / "src";
    spill(src / "notes-1.2" / "frame.json", R"({"name":"Notes"})");
    spill(src / "notes-1.2" / "index.html", "<p>hi</p>");
    spill(src / "notes-1.2" / "lib" / "a.js", "export {}");
    ::chmod((src / "notes-1.2" / "lib" / "a.js").c_str(), 06777);
    // The top folder is called notes-1.2 and the item notes: the folder's name is dropped and its
    // contents land directly in the library's notes.
    auto item = serve("notes", pack(src, "notes-1.2"));
    auto done = put(item);
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(*done, library() / "notes");
    EXPECT_EQ(notes_files(), (std::map<std::string, std::string>{{"frame.json", R"({"name":"Notes"})"},
                                                                   {"index.html", "<p>hi</p>"},
                                                                   {"lib/a.js", "export {}"}}))
        << "files the package lacks are gone, data of the old copy too";
    struct stat st {};
    ASSERT_EQ(::stat((library() / "notes" / "lib" / "a.js").c_str(), &st), 0);
    // The source file was given 06777, that is set-user-id, set-group-id and writing for everyone;
    // 0755 is what may remain. The mask 07777 takes the file type out of st_mode and keeps the
    // special bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-id, sticky, group or other write bits";
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(fs::directory_iterator(library()) == fs::directory_iterator(), false);
    // The pair of iterators lists every direct entry, hidden ones and empty folders included, so a
    // staging or set-aside folder beside notes would show.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(library()), fs::directory_iterator()),
              std::vector<fs::path>{library() / "notes"})
        << "nothing of the install shows in the library folder";
}

TEST_F(InstallTest, AFrameAtTheTopInstallsFromTheTop) {
    const fs::path src = work() / "top";
    spill(src / "frame.json", "{}");
    spill(src / "a" / "b.txt", "b");
    // Packing "." gives names that begin with "./" and an entry for the folder itself. --owner=0
    // records root as the owner, whoever runs the test.
    auto done = put(serve("fresh", pack(src, ". ", "--owner=0")));
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(files_under(library() / "fresh"), (std::map<std::string, std::string>{{"frame.json", "{}"}, {"a/b.txt", "b"}}));
    EXPECT_EQ(notes_files().size(), 3u) << "the other frame is untouched";
}

TEST_F(InstallTest, LeadingSlashesAreWrittenBelowTheFolder) {
    const fs::path src = work() / "abs";
    spill(src / "frame.json", "{}");
    // -P stops tar from stripping leading slashes, and the transform puts one before each name:
    // frame.json is stored as /frame.json and still has to land in the frame's folder.
    auto done = put(serve("abs", pack(src, "frame.json", "-P --transform=s,^,/,")));
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(files_under(library() / "abs"), (std::map<std::string, std::string>{{"frame.json", "{}"}}));
}

TEST_F(InstallTest, HostilePackagesAreRefusedAndLeaveNothing) {
    const fs::path src = work() / "hostile";
    spill(src / "frame.json", "{}");
    spill(src / "file.txt", "x");
    // tar stores the link itself and does not read what it points to.
    fs::create_symlink("/etc/passwd", src / "link");
    fs::create_hard_link(src / "file.txt", src / "hard");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    const std::string link_pkg = pack(src, "frame.json link");
    // The order matters: tar writes the first name as a plain file and the second, which shares
    // its inode, as a hard link. The sentence expected below therefore names "hard".
    const std::string hard_pkg = pack(src, "file.txt hard");
    const std::string fifo_pkg = pack(src, "frame.json fifo");
    // The transform turns file.txt into ../escaped.txt and leaves frame.json alone; -P keeps the
    // ".." in the name. The loop below looks for escaped.txt for this reason.
    const std::string dots_pkg = pack(src, "frame.json file.txt", "-P --transform=s,^file,../escaped,");
    const std::string whole = pack(src, "frame.json file.txt");
    const std::string cut = whole.substr(0, whole.size() / 2);
    // Declares 3000 bytes, but header and data padded to blocks make only 1536, so the archive
    // ends inside the entry.
    std::string truncated_tar = ustar("frame.json", '0', 3000, std::string(700, 'x'));
    const std::string truncated = gzip(truncated_tar);
    // Nothing follows this header, so the refusal has to come from the size it declares and not
    // from bytes unpacked.
    const std::string past = gzip(ustar("big", '0', k_unpack_budget + 1));
    std::string many;
    // Headers without data cost no budget: the same folder over and over.
    const std::string folder_header = ustar("d/", '5', 0);
    // The <= makes one header more than the limit allows: 20001 against 20000.
    for (std::size_t i = 0; i <= k_package_entries_max; ++i) many += folder_header;
    // Two blocks of zeros, 1024 bytes, mark the end of a tar archive, so nothing but the count is
    // wrong here.
    const std::string too_many = gzip(many + std::string(1024, '\0'));
    // The length is passed because the fourth byte is a NUL, which would otherwise end the string
    // early. The start is that of a gzip stream and the rest is not.
    const std::string not_gzip = std::string("\x1f\x8b\x08\x00", 4) + std::string(64, 'z');
    // Type '3' is a character device, which an ordinary user could not create on disk for tar to
    // pack.
    const std::string device = gzip(ustar("dev", '3', 0) + std::string(1024, '\0'));

    const struct {
        const char* why;
        std::string package;
        std::string sentence;
    } cases[] = {
        {"a symbolic link", link_pkg, "the package holds link, which is not a plain file or folder"},
        {"a hard link", hard_pkg, "the package holds hard, which is not a plain file or folder"},
        {"a fifo", fifo_pkg, "the package holds fifo, which is not a plain file or folder"},
        {"a device", device, "the package holds dev, which is not a plain file or folder"},
        {"a .. path", dots_pkg, "the package writes outside itself"},
        {"past the budget", past, "the package unpacks past 268435456 bytes"},
        {"too many entries", too_many, "the package holds more than 20000 entries"},
        {"plain tar, no gzip", ustar("frame.json", '0', 2, "{}") + std::string(1024, '\0'),
         "the package is not gzip data"},
    };
    for (const auto& c : cases) {
        // The item takes the id of the frame already installed, so a refusal that comes too late
        // would show as a changed or missing old copy.
        auto done = put(serve("notes", c.package));
        ASSERT_FALSE(done) << c.why;
        EXPECT_EQ(message(done), c.sentence) << c.why;
        EXPECT_EQ(notes_files().at("old_only.txt"), "old") << c.why << ": the library is untouched";
        EXPECT_EQ(library_files().size(), 3u) << c.why;
        EXPECT_FALSE(staging_left()) << c.why;
        EXPECT_FALSE(fs::exists(temp() / "escaped.txt")) << c.why;
        EXPECT_FALSE(fs::exists(profile() / "escaped.txt")) << c.why;
    }
    // Damaged streams: libarchive's own words, but refused all the same.
    for (const auto& package : {cut, truncated, not_gzip}) {
        auto done = put(serve("notes", package));
        ASSERT_FALSE(done);
        EXPECT_FALSE(message(done).empty());
        EXPECT_EQ(library_files().size(), 3u);
        EXPECT_FALSE(staging_left());
    }
}

TEST_F(InstallTest, UnpackBudgetPassesAtExactlyTheLimit) {
    const fs::path target = work() / "out";
    fs::create_directories(target);
    // A sparse file of exactly the budget, and one byte more.
    const fs::path src = work() / "sparse";
    fs::create_directories(src);
    // truncate makes a file that is all hole, and --sparse has tar record the hole instead of 256
    // MiB of zeros, so the package stays small while its unpacked size is 268435456.
    sh("truncate -s 268435456 " + quoted(src / "big"));
    // unpack_plain is called directly: the package has no frame.json, and install() would refuse
    // it for that.
    auto fits = unpack_plain(pack(src, "big", "--sparse"), target);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fs::file_size(target / "big"), k_unpack_budget);
    // Clears the first result, so the second unpacking starts from an empty target again.
    fs::remove(target / "big");
    sh("truncate -s 268435457 " + quoted(src / "big"));
    auto over = unpack_plain(pack(src, "big", "--sparse"), target);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the package unpacks past 268435456 bytes");
}

TEST_F(InstallTest, DownloadAndHashBranches) {
    const fs::path src = work() / "ok";
    spill(src / "frame.json", "{}");
    const std::string package = pack(src, "frame.json");
    const std::string digest = sha256_of(package);
    std::string upper = digest;
    // std::toupper is defined only for values of unsigned char and EOF, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Each item below is right but for the one thing its case names, so the sentence shows which
    // test refused it.
    CatalogItem newer = serve("notes", package);
    newer.app_version_min = "99.0.0";
    CatalogItem no_url;
    no_url.id = "notes";
    no_url.package_sha256 = digest;
    CatalogItem no_sha = serve("notes", package);
    no_sha.package_sha256.reset();
    CatalogItem plain_http = serve("notes", package);
    // The address is refused by its form, plain http to a host that is not loopback, so the case
    // needs no network.
    plain_http.package_url = "http://example.org/p.tgz";
    CatalogItem missing = serve("notes", package);
    missing.package_url = server.url("/nothing.tgz");

    const struct {
        const char* why;
        CatalogItem item;
        std::string sentence;
    } cases[] = {
        {"too new", newer, "notes needs Tarnwick 99.0.0 and this is 1.1.8"},
        {"no url", no_url, "notes has no package to download"},
        {"no sha", no_sha, "notes publishes no sha256 — refusing to install it"},
        {"against the URL rule", plain_http,
         "refusing to fetch http://example.org/p.tgz — catalogs are https (or loopback, for testing)"},
        {"a 404", missing, "the server answered with status 404"},
        {"a space in the digest", serve("notes", package, " " + digest),
         "sha256 mismatch for notes: the catalog says  " + digest + ", the download is " + digest},
        {"another digest", serve("notes", package, std::string(64, '0')),
         "sha256 mismatch for notes: the catalog says " + std::string(64, '0') + ", the download is " + digest},
    };
    for (const auto& c : cases) {
        auto done = put(c.item);
        ASSERT_FALSE(done) << c.why;
        EXPECT_EQ(message(done), c.sentence) << c.why;
        EXPECT_EQ(library_files().size(), 3u) << c.why;
        // Stricter than staging_left(): here the staging root must not even have been created.
        EXPECT_FALSE(fs::exists(staging_root(profile()))) << c.why << ": nothing written before the hash";
    }
    // Has to be read before the install below, which fetches the same path a third time.
    EXPECT_EQ(server.served("/notes.tgz"), 2u)
        << "only the two mismatches downloaded: the version and the missing keys are tested first";
    auto ok = put(serve("notes", package, upper));
    EXPECT_TRUE(ok) << "upper-case digits match: " << message(ok);
}

TEST_F(InstallTest, APackageCutAtTheCapFailsItsHash) {
    const fs::path src = work() / "huge";
    spill(src / "frame.json", "{}");
    // The noise alone is as long as the cap, and random bytes do not shrink under gzip, so
    // together with the tar headers and frame.json the package comes out longer.
    std::string noise(k_package_cap, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    // An xorshift generator: three shifts change the state for each byte and its low eight bits
    // are taken. The fixed start gives the same noise on every run.
    for (char& c : noise) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = static_cast<char>(x);
    spill(src / "noise.bin", noise);
    const std::string package = pack(src, "frame.json noise.bin");
    // Guards the premise: a package within the cap would be downloaded whole and the test would
    // show nothing.
    ASSERT_GT(package.size(), k_package_cap);
    auto done = put(serve("notes", package));
    ASSERT_FALSE(done);
    // The second digest is that of the first k_package_cap bytes, so the download stops at the cap
    // without an error of its own and the hash is what refuses it.
    EXPECT_TRUE(message(done).starts_with("sha256 mismatch for notes: the catalog says " + sha256_of(package) +
                                          ", the download is " + sha256_of(package.substr(0, k_package_cap))))
        << message(done);
}

TEST_F(InstallTest, NotAFrameAndManifestAndConsentRefusals) {
    const fs::path two = work() / "two";
    spill(two / "a" / "frame.json", "{}");
    spill(two / "b" / "frame.json", "{}");
    const fs::path bad = work() / "bad";
    spill(bad / "frame.json", R"({"frame_type":"Nope"})");
    const fs::path net = work() / "net";
    spill(net / "frame.json", R"({"frame_type":"Tandem","permissions_backend":{"net":["*"]}})");
    // A default Access grants nothing, so a frame that asks for the whole network has to be
    // refused under it.
    const manifest::Access nothing;
    const struct {
        const char* why;
        std::string package;
        // Only the beginning is compared, since after "frame.json: " come the words of the
        // manifest loader.
        std::string start;
    } cases[] = {
        {"two top folders", pack(two, "a b"), "notes unpacked without a frame.json — that is not a frame"},
        {"a manifest that does not load", pack(bad, "frame.json"), "frame.json: "},
        {"consent refused", pack(net, "frame.json"),
         "this frame asks to reach anything on the network, which only you can allow"},
    };
    for (const auto& c : cases) {
        auto done = put(serve("notes", c.package), Consent::allowed(nothing));
        ASSERT_FALSE(done) << c.why;
        EXPECT_TRUE(message(done).starts_with(c.start)) << c.why << ": " << message(done);
        EXPECT_EQ(library_files().size(), 3u) << c.why;
        EXPECT_FALSE(staging_left()) << c.why;
    }
    // The table compares sentences only; this repeats the last case to look at the type of the
    // error, by which a caller can tell a question of consent from a failure.
    auto needs = put(serve("notes", pack(net, "frame.json")), Consent::allowed(nothing));
    ASSERT_FALSE(needs);
    EXPECT_TRUE(std::holds_alternative<NeedsConsent>(needs.error())) << "a refusal of consent keeps its own type";
    manifest::Access everything;
    // The frame asks for "*", and the same entry in what is allowed covers it.
    everything.net = {"*"};
    auto given = put(serve("notes", pack(net, "frame.json")), Consent::allowed(everything));
    ASSERT_TRUE(given) << message(given);
    // One file is left, the new frame.json: the three of the old copy went with the replacement.
    EXPECT_EQ(notes_files().size(), 1u);
}

TEST_F(InstallTest, FolderItemsAreCopiedWithoutDataAndGit) {
    const fs::path shelf = work() / "shelf" / "notes";
    spill(shelf / "frame.json", R"({"name":"Shelf notes"})");
    spill(shelf / "index.html", "i");
    spill(shelf / "data" / "x", "x");
    // The .git folder lies a level down, which shows that the name is left out at any depth and
    // not just at the top.
    spill(shelf / "sub" / ".git" / "HEAD", "h");
    CatalogItem item;
    item.id = "notes";
    // An item with a folder has no package address and no digest; it goes through the same put()
    // with no server involved.
    item.folder = shelf;
    auto done = put(item);
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(notes_files(), (std::map<std::string, std::string>{{"frame.json", R"({"name":"Shelf notes"})"},
                                                                   {"index.html", "i"}}));
    EXPECT_FALSE(staging_left());

    spill(shelf / "frame.json", R"({"frame_type":"Tandem","permissions_backend":{"net":["*"]}})");
    // Taken after the first install, so the refusals below are compared with the shelf's copy and
    // not with the files of SetUp.
    const auto before = library_files();
    auto refused = put(item, Consent::no_whole_network());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<NeedsConsent>(refused.error()));
    EXPECT_EQ(library_files(), before) << "a consent refusal changes nothing on disk";
    EXPECT_FALSE(fs::exists(staging_root(profile())) && !fs::is_empty(staging_root(profile())));

    spill(shelf / "frame.json", R"({"frame_type":"Nope"})");
    // Consent is unchecked here, and the manifest still has to load: leaving out the consent check
    // does not leave out the other one.
    auto bad = put(item);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(message(bad).starts_with("frame.json: "));
    EXPECT_EQ(library_files(), before);
}

TEST_F(InstallTest, ADestinationThatIsALinkIsReplacedWithoutTouchingItsTarget) {
    spill(temp() / "mine" / "frame.json", "{}");
    spill(temp() / "mine" / "precious.txt", "keep");
    // The destination itself is the link. Emptying it through its path would delete the files in
    // `mine`.
    fs::create_symlink(temp() / "mine", library() / "linked");
    const fs::path src = work() / "ok";
    spill(src / "frame.json", R"({"name":"New"})");
    auto done = put(serve("linked", pack(src, "frame.json")));
    ASSERT_TRUE(done) << message(done);
    // is_symlink looks at the entry without following it, so a new copy written through the link
    // would fail here.
    EXPECT_FALSE(fs::is_symlink(library() / "linked"));
    EXPECT_EQ(slurp(library() / "linked" / "frame.json"), R"({"name":"New"})");
    EXPECT_EQ(slurp(temp() / "mine" / "precious.txt"), "keep") << "the link's target is the person's own";
}

}  // namespace
}  // namespace tarnwick::library

namespace tarnwick::library {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own and the same old
// notes frame.
class InstallPlacementTest : public InstallTest {};

TEST_F(InstallPlacementTest, StagingAndParentFailuresLeaveTheLibraryAsItWas) {
    const fs::path src = work() / "ok";
    spill(src / "frame.json", R"({"name":"New"})");
    const std::string package = pack(src, "frame.json");

    // A plain file at this path keeps the staging folder from being created; the refusal must
    // begin with the path that failed.
    spill(staging_root(profile()), "a file where the staging folder goes");
    auto blocked = put(serve("notes", package));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(message(blocked).starts_with(staging_root(profile()).string())) << message(blocked);
    EXPECT_EQ(notes_files().at("old_only.txt"), "old");
    // Taken away again so that the second half gets past staging and fails at the destination
    // instead.
    fs::remove(staging_root(profile()));

    spill(library() / "plain.txt", "a file where a folder goes");
    // Calls install() itself because put() aims straight below the library; here the parent of the
    // destination is a plain file, so no folder can be made in it.
    auto no_parent = install(serve("x", package), library() / "plain.txt" / "x", Consent::unchecked(), profile());
    ASSERT_FALSE(no_parent);
    EXPECT_TRUE(message(no_parent).starts_with((library() / "plain.txt").string())) << message(no_parent);
    EXPECT_EQ(slurp(library() / "plain.txt"), "a file where a folder goes");
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(notes_files().size(), 3u);
}

TEST_F(InstallPlacementTest, AcrossFileSystemsTheFrameIsCopiedIn) {
    struct stat here {}, shm {};
    // A rename fails between file systems, and only then is the copying way taken. Equal device
    // numbers would test the ordinary move again, so the test is skipped.
    if (::stat(temp().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "this machine: no second file system at /dev/shm";
    testing::TempFolder elsewhere;  // named after the test
    // Borrows the name of a temporary folder so that the folder in /dev/shm has a name of its own.
    const fs::path other = fs::path("/dev/shm") / elsewhere.path().filename();
    fs::create_directories(other);
    spill(other / "notes" / "old.txt", "old");
    const fs::path src = work() / "ok";
    spill(src / "frame.json", R"({"name":"New"})");
    spill(src / "data" / "left.txt", "a package's data folder is not copied across");
    auto done = install(serve("notes", pack(src, "frame.json data")), other / "notes", Consent::unchecked(), profile());
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(files_under(other), (std::map<std::string, std::string>{{"notes/frame.json", R"({"name":"New"})"}}))
        << "the old copy, set aside beside it, is gone";
    EXPECT_FALSE(staging_left());
    // This folder lies outside the test's temporary folder, so it has to be removed by hand.
    fs::remove_all(other);
}

}  // namespace
}  // namespace tarnwick::library
