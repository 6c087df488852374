// What the door serves at a space's published addresses, from its publish
// rows: open files as one target, linked ones by their keys, frame
// sessions at their seats; and the live space told when an address goes;
// and the links of the published things as the views show them.

#include <gtest/gtest.h>

#include "daemon/published/targets.hpp"

namespace tarnwick::daemon::published_targets_test {
namespace {

std::array<std::uint8_t, 32> bytes_of(const hail::CapabilityKey& key) {
    std::array<std::uint8_t, 32> out{};
    std::copy_n(key.bytes().data(), 32, out.begin());
    return out;
}

TEST(PublishedWays, FilesAtTheSpaceAndSessionsAtTheirSeats) {
    const auto linked = hail::CapabilityKey::generate();
    const auto framed = hail::CapabilityKey::generate();
    space::Published published;
    published.files.insert_or_assign("a", space::Reach::open());
    published.files.insert_or_assign("b", space::Reach::open());
    published.files.insert_or_assign("l", space::Reach::link(2));
    published.files.insert_or_assign("nokey", space::Reach::members(1));
    published.secrets["files/l"] = linked.to_fragment();
    published.frames.insert_or_assign("f", space::Reach::link(1));
    published.secrets["frames/f"] = framed.to_fragment();
    published.frames.insert_or_assign("o", space::Reach::open());
    published.frames.insert_or_assign("unseated", space::Reach::open());
    space::Space record;
    for (const std::string id : {"f", "o", "unseated", "unpublished"}) {
        record.sessions.emplace_back();
        record.sessions.back().id = id;
        if (id != "unseated") record.seats[id] = "seat-" + id;
    }
    record.seats["unseated"] = "";

    const auto map = published_ways("space", record, published);
    ASSERT_EQ(map.size(), 3u);
    const auto& files = map.at("space");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].target, "files");
    EXPECT_EQ(files[0].reach, space::Reach::open());
    EXPECT_EQ(files[0].key, bytes_of(hail::CapabilityKey::published("space")));
    EXPECT_EQ(files[1].target, "files/l");
    EXPECT_EQ(files[1].reach, space::Reach::link(2));
    EXPECT_EQ(files[1].key, bytes_of(linked));
    ASSERT_EQ(map.at("seat-f").size(), 1u);
    EXPECT_EQ(map.at("seat-f")[0].target, "frames/f");
    EXPECT_EQ(map.at("seat-f")[0].key, bytes_of(framed));
    EXPECT_EQ(map.at("seat-o")[0].key, bytes_of(hail::CapabilityKey::published("seat-o")));
    EXPECT_FALSE(map.contains("seat-unpublished"));
}

TEST(PublishedWays, AStaticSessionTakesTheKeyOfTheFolderOverItsSite) {
    const auto folder = hail::CapabilityKey::generate();
    space::Published published;
    published.files.insert_or_assign("docs", space::Reach::link(1));
    published.secrets["files/docs"] = folder.to_fragment();
    space::Space record;
    record.sessions.emplace_back();
    record.sessions.back().id = "s";
    record.sessions.back().path = "docs/site";
    record.seats["s"] = "seat-s";
    const auto map = published_ways("space", record, published);
    ASSERT_TRUE(map.contains("seat-s"));
    EXPECT_EQ(map.at("seat-s")[0].key, bytes_of(folder));
    EXPECT_EQ(map.at("seat-s")[0].reach, space::Reach::link(1));
}

// Files published in every way, and sessions of the record and of rows.
struct LinkFixture {
    hail::CapabilityKey doc = hail::CapabilityKey::generate();
    hail::CapabilityKey team = hail::CapabilityKey::generate();
    hail::CapabilityKey frame = hail::CapabilityKey::generate();
    hail::CapabilityKey theirs = hail::CapabilityKey::generate();
    space::Published published;
    space::Space record;
    std::vector<space::SessionRow> rows;

    LinkFixture() {
        published.files.insert_or_assign("", space::Reach::open());
        published.files.insert_or_assign("doc.txt", space::Reach::link(2));
        published.secrets["files/doc.txt"] = doc.to_fragment();
        published.files.insert_or_assign("team", space::Reach::members(1));
        published.secrets["files/team"] = team.to_fragment();
        published.files.insert_or_assign("keyless", space::Reach::link(1));
        published.files.insert_or_assign("garbled", space::Reach::link(1));
        published.secrets["files/garbled"] = "not a key";
        published.frames.insert_or_assign("f", space::Reach::link(3));
        published.secrets["frames/f"] = frame.to_fragment();
        published.frames.insert_or_assign("o", space::Reach::open());
        published.frames.insert_or_assign("unseated", space::Reach::open());
        published.frames.insert_or_assign("r", space::Reach::link(1));
        published.secrets["frames/r"] = theirs.to_fragment();
        published.frames.insert_or_assign("mine", space::Reach::open());
        for (const std::string id : {"f", "o", "unseated", "unpublished"}) {
            record.sessions.emplace_back();
            record.sessions.back().id = id;
            if (id != "unseated") record.seats[id] = "seat-" + id;
        }
        const auto row = [this](std::string id, std::string by, std::string seat) {
            space::SessionRow one;
            one.id = std::move(id);
            one.by = std::move(by);
            one.seat = std::move(seat);
            rows.push_back(std::move(one));
        };
        row("r", "did:dht:them", "seat-r");
        row("mine", "did:dht:me", "seat-mine");  // this person's own row: the record tells
        row("o", "did:dht:them", "seat-o2");     // a later row of a record's session replaces it
        row("f", "did:dht:them", "");            // a row without a seat changes nothing
    }
};

json link_of(std::string address, std::string reach, int generation, std::optional<std::string> key = {}) {
    json one = {{"address", std::move(address)}, {"reach", std::move(reach)}, {"generation", generation}};
    if (key) one["key"] = *key;
    return one;
}

TEST(PublishedLinks, FilesWithTheRecordKeyAndSessionsAtTheirSeats) {
    const LinkFixture f;
    const json frames = {
        {"frames/f", link_of("seat-f", "link", 3, f.frame.to_fragment())},
        {"frames/o", link_of("seat-o2", "open", 0)},
        {"frames/r", link_of("seat-r", "link", 1, f.theirs.to_fragment())},
    };
    json with_key = frames;
    with_key["files/"] = link_of("space", "open", 0);
    with_key["files/doc.txt"] = link_of("space", "link", 2, "RK." + f.doc.to_fragment());
    with_key["files/team"] = link_of("space", "members", 1, "RK." + f.team.to_fragment());
    with_key["files/keyless"] = link_of("space", "link", 1);
    with_key["files/garbled"] = link_of("space", "link", 1);

    struct Case {
        const char* name;
        std::optional<space::RecordKey> record_key;
        json links;
    };
    const std::vector<Case> cases = {
        {"with the record key", space::RecordKey{"RK", 0}, with_key},
        {"without it no file is linked", std::nullopt, frames},
    };
    for (const auto& c : cases) {
        const json links = published_links_of("space", f.record, f.published, c.record_key, f.rows, "did:dht:me");
        EXPECT_EQ(links, c.links) << c.name << "\n" << links.dump(1);
    }
}

}  // namespace
}  // namespace tarnwick::daemon::published_targets_test
