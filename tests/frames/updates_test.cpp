// The updates on offer and their application: frames stamped from a folder
// catalog or from a read catalog whose items are folders (so that no
// network is needed), and one package served by a loopback server for a
// package that brings a `data` of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/loopback_http.hpp"
#include "common/temp_folder.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "substrate/test_relay.hpp"
#include "tarnwick/version.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::updates::updates_test {
namespace {

namespace fs = std::filesystem;
using library::Manifest;
using testing::TempFolderTest;

constexpr const char* k_remote = "https://frames.example/catalog.json";

class UpdatesTest : public TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path frames() const { return profile() / "frames"; }
    fs::path catalog() const { return temp() / "catalog"; }

    // A frame of the catalog folder at `version` (modified_at).
    void offer(const std::string& id, const std::string& version, const std::string& extra = "") const {
        spill(catalog() / "frames" / id / "frame.json",
              R"({"name":"Notes","modified_at":")" + version + "\"" + extra + "}");
        spill(catalog() / "frames" / id / "index.html", "<p>notes " + version + "</p>");
    }
    // The frame installed from `source` at `version`, with data of its own.
    void install(const std::string& id, const std::string& source, const std::string& version) const {
        spill(frames() / id / "frame.json", R"({"name":"Notes","modified_at":")" + version + "\"}");
        spill(frames() / id / "index.html", "<p>notes " + version + "</p>");
        spill(frames() / id / "data" / "notes.txt", "the person's notes of " + id);
        ASSERT_TRUE(stamp(frames() / id, source, id, version));
    }
    std::vector<Update> listed(const ReadCatalogs& catalogs = {}) const { return available(profile(), catalogs); }

    // A read catalog of `source` whose one item is a folder of this machine.
    static ReadCatalogs remote(const std::string& id, const std::string& version, const fs::path& folder,
                               const std::string& needs = "") {
        library::CatalogItem item;
        item.id = id;
        item.modified_at = version;
        item.app_version_min = needs;
        item.folder = folder;
        library::Catalog read;
        read.catalog_id = k_remote;
        read.items.push_back(item);
        return {{k_remote, read}};
    }
};

TEST_F(UpdatesTest, AnOfferIsWrittenWithItsMembersInOrder) {
    Update u{"notes", "Notes", "/srv/catalog", "notes", "", "2026-03-01", "", false};
    EXPECT_EQ(to_compact(to_json(u)),
              R"({"id":"notes","name":"Notes","source":"/srv/catalog","item":"notes","have":"","offered":"2026-03-01","blocked":false})");
    u.needs_app = "2.0";
    u.blocked = true;
    EXPECT_EQ(to_compact(to_json(u)),
              R"({"id":"notes","name":"Notes","source":"/srv/catalog","item":"notes","have":"","offered":"2026-03-01","needs_app":"2.0","blocked":true})");
}

TEST_F(UpdatesTest, TheSourceFolderIsLookedForInItsThreePlaces) {
    testing::ScopedEnv shipped{"TARNWICK1_FRAMES", (temp() / "shipped").c_str()};
    spill(temp() / "shipped" / "poll" / "frame.json", "{}");
    spill(catalog() / "top" / "frame.json", "{}");
    spill(catalog() / "frames" / "top" / "frame.json", "{}");
    spill(catalog() / "frames" / "mid" / "frame.json", "{}");
    spill(catalog() / "examples" / "mid" / "frame.json", "{}");
    spill(catalog() / "examples" / "low" / "frame.json", "{}");
    fs::create_directories(catalog() / "bare");  // no frame.json
    spill(catalog() / "file" / "frame.json" / "x", "a folder named frame.json");
    const fs::path base = catalog();
    struct Case {
        std::string source, item;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"bundled", "poll", temp() / "shipped" / "poll"},
        {"bundled", "missing", std::nullopt},
        {k_remote, "top", std::nullopt},
        {"http://127.0.0.1:9/catalog.json", "top", std::nullopt},
        {base.string(), "top", base / "top"},
        {base.string(), "mid", base / "frames" / "mid"},
        {base.string(), "low", base / "examples" / "low"},
        {base.string(), "bare", std::nullopt},
        {base.string(), "file", std::nullopt},
        {(base / "frames").string(), "../top", std::nullopt},
        {base.string(), "frames/top", std::nullopt},
        {base.string(), "..", std::nullopt},
        {base.string(), "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.item);
        EXPECT_EQ(source_folder(c.source, c.item), c.found);
    }
}

TEST_F(UpdatesTest, OffersFollowTheNewerTest) {
    struct Case {
        const char* what;
        std::string have, offered;
        bool offers;
    };
    const Case cases[] = {
        {"a later date", "2026-03-01", "2026-03-02", true},
        {"a later time of the same day", "2026-03-01", "2026-03-01T09:00", true},
        {"the last of February against the first of March", "2026-03-01", "2026-02-28", false},
        {"the same date", "2026-03-01", "2026-03-01", false},
        {"an undated version, older", "7", "6", true},
        {"an undated offer of a dated frame", "2026-03-01", "b3:00", true},
        {"a dated offer of an undated frame", "b3:ff", "2000-01-01", true},
        {"the same undated version", "7", "7", false},
        {"four digits and no hyphen", "20260", "20250", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp());
        fs::create_directories(temp());
        install("notes", catalog().string(), c.have);
        offer("notes", c.offered);
        const auto got = listed();
        if (!c.offers) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (Update{"notes", "Notes", catalog().string(), "notes", c.have, c.offered, "", false}));
    }

    // No version at all is no offer.
    install("notes", k_remote, "2026-03-01");
    EXPECT_TRUE(listed(remote("notes", "", catalog() / "frames" / "notes")).empty());
}

TEST_F(UpdatesTest, TheCatalogIsFoundByItsConfiguredOrRecordedSource) {
    install("notes", k_remote, "2026-03-01");
    offer("notes", "2026-04-01");
    ReadCatalogs read = remote("notes", "2026-04-01", catalog() / "frames" / "notes", "99.0");
    ASSERT_EQ(listed(read).size(), 1u);
    EXPECT_EQ(listed(read)[0].needs_app, "99.0");
    EXPECT_TRUE(listed(read)[0].blocked);

    read[0].first = "https://elsewhere.example/c.json";  // recorded source still matches
    EXPECT_EQ(listed(read).size(), 1u);
    read[0].second.catalog_id = "other";
    EXPECT_TRUE(listed(read).empty());

    // Only the first catalog of that source is asked, and only for this item.
    ReadCatalogs two = remote("other", "2026-04-01", catalog() / "frames" / "notes");
    const ReadCatalogs second = remote("notes", "2026-04-01", catalog() / "frames" / "notes");
    two.push_back(second[0]);
    EXPECT_TRUE(listed(two).empty());
}

TEST_F(UpdatesTest, FramesThePersonChangedAreMarkedTheirsAndNeverOffered) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"a page edited", [](const fs::path& f) { testing::spill(f / "index.html", "<p>mine</p>"); }},
        {"no installed_hash",
         [](const fs::path& f) {
             testing::spill(f / "frame.json",
                            R"({"name":"Notes","modified_at":"2026-03-01","catalog_source":")" +
                                (f.parent_path().parent_path().parent_path() / "catalog").string() + "\"}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp());
        fs::create_directories(temp());
        install("notes", catalog().string(), "2026-03-01");
        offer("notes", "2026-04-01");
        ASSERT_EQ(listed().size(), 1u);
        c.change(frames() / "notes");
        EXPECT_TRUE(listed().empty());
        auto read = Manifest::load(frames() / "notes");
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->modified_by_user);
        // Even once the same bytes are back, it stays the person's.
        offer("notes", "2026-05-01");
        EXPECT_TRUE(listed().empty());
    }
}

TEST_F(UpdatesTest, WhatIsNoInstalledFrameIsPassedOver) {
    offer("notes", "2026-04-01");
    const std::string source = catalog().string();
    install("ok", source, "2026-03-01");
    offer("ok", "2026-04-01");
    spill(frames() / "plain" / "frame.json", R"({"name":"Plain"})");
    spill(frames() / "broken" / "frame.json", "{");
    spill(frames() / "typed" / "frame.json", R"({"catalog_source":5})");
    spill(frames() / "nul" / "frame.json", std::string("{\"catalog_source\":\"") + source + "\"}" + '\0');
    spill(frames() / "file", "not a folder");
    fs::create_directories(frames() / "empty");
    fs::create_symlink(frames() / "ok", frames() / "linked");
    // An item id that climbs out of the catalog folder.
    spill(frames() / "climber" / "frame.json", "{}");
    ASSERT_TRUE(stamp(frames() / "climber", (catalog() / "frames" / "x").string(), "../notes", "1"));
    const auto got = listed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "ok");
    EXPECT_EQ(slurp(frames() / "broken" / "frame.json"), "{");
}

class ApplyTest : public UpdatesTest {
protected:
    library::Consent any = library::Consent::unchecked();

    Update only(const ReadCatalogs& catalogs = {}) const {
        auto got = listed(catalogs);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Update{} : got[0];
    }
    std::string failure(const Update& u, const ReadCatalogs& catalogs = {}) const {
        auto applied = apply(profile(), u, catalogs, any);
        if (applied) return "applied";
        if (auto* e = std::get_if<Error>(&applied.error())) return e->message;
        return "needs consent";
    }
    void expect_updated(const std::string& id, const std::string& version) const {
        EXPECT_EQ(slurp(frames() / id / "index.html"), "<p>notes " + version + "</p>");
        EXPECT_EQ(slurp(frames() / id / "data" / "notes.txt"), "the person's notes of " + id);
        auto read = Manifest::load(frames() / id);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->catalog_version, version);
        EXPECT_EQ(read->installed_hash, fingerprint(frames() / id));
        EXPECT_FALSE(fs::exists(library::staging_root(profile()) / (id + ".updating")));
        EXPECT_FALSE(fs::exists(library::staging_root(profile()) / (id + ".replaced")));
    }
};

TEST_F(ApplyTest, TheNewCopyReplacesTheOldOneAndKeepsItsData) {
    install("notes", catalog().string(), "2026-03-01");
    spill(frames() / "notes" / "old.js", "gone after the update");
    spill(frames() / "notes" / ".git" / "HEAD", "ref");
    ASSERT_TRUE(stamp(frames() / "notes", catalog().string(), "notes", "2026-03-01"));
    offer("notes", "2026-04-01");
    spill(catalog() / "frames" / "notes" / "data" / "seed.txt", "the catalog's own data");
    ASSERT_EQ(failure(only()), "applied");
    expect_updated("notes", "2026-04-01");
    EXPECT_FALSE(fs::exists(frames() / "notes" / "old.js"));
    EXPECT_FALSE(fs::exists(frames() / "notes" / "data" / "seed.txt"));
    EXPECT_TRUE(listed().empty());
}

TEST_F(ApplyTest, IdsThatDifferAfterTheirLastDotKeepTheirOwnData) {
    for (const char* id : {"notes.a", "notes.b"}) {
        install(id, catalog().string(), "2026-03-01");
        offer(id, "2026-04-01");
    }
    // An update of the first stopped once its data had moved.
    const fs::path left = library::staging_root(profile()) / "notes.a.updating";
    fs::create_directories(left);
    fs::rename(frames() / "notes.a" / "data", left / "data");

    const auto got = listed();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(failure(got[1]), "applied");
    ASSERT_EQ(failure(got[0]), "applied");
    expect_updated("notes.a", "2026-04-01");
    expect_updated("notes.b", "2026-04-01");
}

TEST_F(ApplyTest, RefusalsLeaveTheFrameAsItWas) {
    install("notes", k_remote, "2026-03-01");
    offer("notes", "2026-04-01", R"(,"permissions_backend":{"net":["example.org"]},"frame_type":"Tandem")");
    const auto snapshot = [&] { return slurp(frames() / "notes" / "frame.json") + slurp(frames() / "notes" / "index.html"); };
    const std::string before = snapshot();

    Update u = only(remote("notes", "2026-04-01", catalog() / "frames" / "notes"));
    EXPECT_EQ(failure(u, {}), k_remote + std::string(" no longer offers notes"));
    EXPECT_EQ(failure(u, remote("renamed", "2026-04-01", catalog() / "frames" / "notes")),
              k_remote + std::string(" no longer offers notes"));

    const manifest::Access nothing;
    const library::Consent none = library::Consent::allowed(nothing);
    auto refused = apply(profile(), u, remote("notes", "2026-04-01", catalog() / "frames" / "notes"), none);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<library::NeedsConsent>(refused.error()));
    EXPECT_FALSE(fs::exists(library::staging_root(profile()) / "notes.updating"));

    Update blocked = u;
    blocked.needs_app = "99.0";
    blocked.blocked = true;
    EXPECT_EQ(failure(blocked), "Notes needs Tarnwick 99.0 and this is " + std::string(k_version));

    for (const char* id : {"../notes", "", "no/tes", "no\ntes"}) {
        Update hostile = u;
        hostile.id = id;
        EXPECT_NE(failure(hostile, remote("notes", "2026-04-01", catalog() / "frames" / "notes")), "applied") << id;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(slurp(frames() / "notes" / "data" / "notes.txt"), "the person's notes of notes");
}

TEST_F(ApplyTest, AnUpdateStoppedHalfWayIsPutBack) {
    install("notes", catalog().string(), "2026-03-01");
    offer("notes", "2026-04-01");
    const fs::path staging = library::staging_root(profile());
    const std::string old_page = slurp(frames() / "notes" / "index.html");

    // Stopped between the swap's two renames: the frame folder is gone, its
    // old copy set aside and its data in the new copy.
    spill(staging / "notes.updating" / "index.html", "half built");
    fs::rename(frames() / "notes" / "data", staging / "notes.updating" / "data");
    fs::rename(frames() / "notes", staging / "notes.replaced");
    recover_all(profile());
    EXPECT_EQ(slurp(frames() / "notes" / "index.html"), old_page);
    EXPECT_EQ(slurp(frames() / "notes" / "data" / "notes.txt"), "the person's notes of notes");
    EXPECT_TRUE(fs::is_empty(staging));

    // A leftover whose data the frame folder also has is never removed.
    spill(staging / "notes.updating" / "data" / "other.txt", "which one is right?");
    EXPECT_NE(failure(only()), "applied");
    EXPECT_EQ(slurp(staging / "notes.updating" / "data" / "other.txt"), "which one is right?");
    EXPECT_EQ(slurp(frames() / "notes" / "index.html"), old_page);
}

// A package served as a catalog serves it, carrying a `data` of its own.
TEST_F(ApplyTest, APackagesOwnDataGivesWayToThePersons) {
    offer("notes", "2026-04-01");
    spill(catalog() / "frames" / "notes" / "data" / "notes.txt", "the package's notes");
    const fs::path package = temp() / "notes.tgz";
    const std::string tar = "tar -C '" + (catalog() / "frames").string() + "' -czf '" + package.string() + "' notes";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    const std::string bytes = slurp(package);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    testing::LoopbackHttp server;
    server.put("/notes.tgz", {200, bytes});

    ReadCatalogs read = remote("notes", "2026-04-01", {});
    read[0].second.items[0].folder.reset();
    read[0].second.items[0].package_url = server.url("/notes.tgz");
    read[0].second.items[0].package_sha256 = hex_encode(ByteView(digest, length));
    install("notes", k_remote, "2026-03-01");
    ASSERT_EQ(failure(only(read), read), "applied");
    expect_updated("notes", "2026-04-01");

    // A frame without data of its own takes the package's.
    fs::remove_all(frames() / "notes" / "data");
    ASSERT_TRUE(stamp(frames() / "notes", k_remote, "notes", "2026-03-01"));
    ASSERT_EQ(failure(only(read), read), "applied");
    EXPECT_EQ(slurp(frames() / "notes" / "data" / "notes.txt"), "the package's notes");
}

}  // namespace
}  // namespace tarnwick::updates::updates_test
