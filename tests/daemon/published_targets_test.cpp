// What the door serves at a space's published addresses, from its publish
// rows: open files as one target, linked ones by their keys, frame
// sessions at their seats; and the live space told when an address goes.

#include <gtest/gtest.h>

#include "daemon/published_targets.hpp"

namespace tarnwick::daemon {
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

}  // namespace
}  // namespace tarnwick::daemon
