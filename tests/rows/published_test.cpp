#include "rows/published.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace tarnwick::space::published_test {
namespace {

// A set read from publish rows given as (key, value), in that order.
Published from_rows(std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
    Published out;
    for (const auto& [key, value] : rows) out.take_row(key, value);
    return out;
}

std::optional<std::string> covering_key(const Published& p, std::string_view path) {
    const auto over = p.row_over(path);
    return over ? std::optional<std::string>(over->first) : std::nullopt;
}

SessionRow session_row(std::string id, std::optional<std::string> path, std::optional<std::string> runtime) {
    SessionRow row;
    row.id = std::move(id);
    row.path = std::move(path);
    row.runtime = std::move(runtime);
    return row;
}

Session session(std::string id, std::optional<std::string> path, Runtime runtime) {
    Session out;
    out.id = std::move(id);
    out.path = std::move(path);
    out.runtime = runtime;
    return out;
}

class PublishedRows : public testing::RowsTest {
protected:
    void put(std::string_view key, std::optional<std::string_view> value) { write("member:did:dht:p", key, value); }
};

TEST_F(PublishedRows, ReadFromTheStoreInKeyOrder) {
    const auto key = hail::CapabilityKey::generate();
    const std::string fragment = key.to_fragment();
    put("publish/files/", "open");
    put("publish/files/docs", "link:2:" + fragment);
    put("publish/files/docs/", "members:3");  // later in key order: wins, without a secret
    put("publish/files//notes/", "link:4:" + fragment);
    put("publish/files/bad", "link:0");
    put("publish/files/gone", "open");
    put("publish/files/gone", std::nullopt);
    put("publish/frames/s1", "link:1:not a key");
    put("publish/frames/s2/", "1");
    put("publish/record", "open");  // another row of the family
    put("publish/filesx", "open");

    const Published p = Published::of(rows());
    const std::map<std::string, Reach> files = {
        {"", Reach::open()}, {"docs", Reach::members(3)}, {"notes", Reach::link(4)}};
    EXPECT_EQ(p.files, files);
    const std::map<std::string, Reach> frames = {{"s1", Reach::link(1)}, {"s2", Reach::open()}};
    EXPECT_EQ(p.frames, frames);
    const std::map<std::string, std::string> secrets = {{"files/notes", fragment}, {"frames/s1", "not a key"}};
    EXPECT_EQ(p.secrets, secrets);

    EXPECT_EQ(p.secret_of("files/notes"), key);
    EXPECT_EQ(p.secret_of("frames/s1"), std::nullopt) << "a secret that is no key gives nothing";
    EXPECT_EQ(p.reach_of("frames/s1"), Reach::link(1)) << "the reach still stands";
    EXPECT_EQ(p.secret_of("files/docs"), std::nullopt);
}

TEST(Published, ReachOfNamesExactly) {
    const Published p = from_rows({{"publish/files/a/b", "link:2"}, {"publish/frames/s", "members:1"}});
    const std::vector<std::pair<std::string_view, std::optional<Reach>>> cases = {
        {"files/a/b", Reach::link(2)}, {"frames/s", Reach::members(1)}, {"files/a", std::nullopt},
        {"files/a/b/c", std::nullopt}, {"files/a/b/", std::nullopt},   {"files", std::nullopt},
        {"other/s", std::nullopt},     {"frames/", std::nullopt},
    };
    for (const auto& [thing, want] : cases) EXPECT_EQ(p.reach_of(thing), want) << thing;
}

TEST(Published, RowOverTakesTheLongestCoveringKey) {
    const Published nested = from_rows(
        {{"publish/files/", "members:1"}, {"publish/files/a", "link:1"}, {"publish/files/a/b", "open"}});
    const Published single = from_rows({{"publish/files/ab", "open"}});
    struct Case {
        const Published* set;
        std::string_view path;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {&nested, "/a/b/c/", "a/b"}, {&nested, "a/b", "a/b"}, {&nested, "a/bc", "a"}, {&nested, "a", "a"},
        {&nested, "x/y", ""},        {&nested, "", ""},       {&single, "ab/c", "ab"}, {&single, "abc", std::nullopt},
        {&single, "a", std::nullopt}, {&single, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(covering_key(*c.set, c.path), c.key) << c.path;
    EXPECT_EQ(nested.row_over("a/b/c")->second, Reach::open());
}

TEST(Published, ReachesOnlyThroughOpenFiles) {
    const Published one = from_rows({{"publish/files/a/b/c", "open"}, {"publish/files/x", "link:1"}});
    const Published closed = from_rows({{"publish/files/a", "link:1"}, {"publish/files/", "members:2"}});
    const Published whole = from_rows({{"publish/files/", "open"}});
    struct Case {
        const Published* set;
        std::string_view path;
        bool reached;
    };
    const Case cases[] = {
        {&one, "a", true},      {&one, "a/b", true},   {&one, "/a/b/c/d", true}, {&one, "a/b/c", true},
        {&one, "", true},       {&one, "a/x", false},  {&one, "x", false},       {&one, "ab", false},
        {&closed, "", false},   {&closed, "a", false}, {&closed, "a/b", false},  {&whole, "any/thing", true},
        {&whole, "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.set->reaches(c.path), c.reached) << c.path;
}

TEST(Published, SessionsReachThroughFramesOrTheirStaticPath) {
    const Published p = from_rows({{"publish/frames/f", "members:1"}, {"publish/files/site", "link:3"}});
    struct Case {
        const char* what;
        SessionRow row;
        std::optional<Reach> want;
    };
    const std::vector<Case> cases = {
        {"its frames entry", session_row("f", "site", "static"), Reach::members(1)},
        {"a static path under a published folder", session_row("s", "site/blog", "static"),
         Reach::link(3)},
        {"a frame runtime", session_row("s", "site", "frame"), std::nullopt},
        {"no runtime", session_row("s", "site", std::nullopt), std::nullopt},
        {"no path", session_row("s", std::nullopt, "static"), std::nullopt},
        {"an unpublished path", session_row("s", "other", "static"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(p.reach_of_row(c.row), c.want) << c.what;

    Space space;
    space.sessions = {session("s", "site/blog", Runtime::static_),
                      session("s", "other", Runtime::static_),
                      session("w", "site", Runtime::frame),
                      session("f", std::nullopt, Runtime::frame)};
    EXPECT_EQ(p.reach_of_session(space, "s"), Reach::link(3)) << "the first session of that id";
    EXPECT_EQ(p.reach_of_session(space, "w"), std::nullopt);
    EXPECT_EQ(p.reach_of_session(space, "f"), Reach::members(1));
    EXPECT_EQ(p.reach_of_session(space, "none"), std::nullopt);
}

TEST(Published, OpenedAndInAnOpenSpace) {
    const Published p = from_rows({{"publish/files/a", "link:4"},
                                   {"publish/files/b", "members:4"},
                                   {"publish/files/c", "link:5"},
                                   {"publish/files/d", "open"},
                                   {"publish/frames/f", "link:4"}});
    const auto files_of = [](const Published& q) {
        std::vector<std::string> out;
        for (const auto& [k, r] : q.files) out.push_back(k + "=" + r.row());
        for (const auto& [k, r] : q.frames) out.push_back("frame " + k + "=" + r.row());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(files_of(Published(p).in_open_space()), (V{"a=open", "b=members:4", "c=open", "d=open", "frame f=open"}));
    struct Case {
        std::string_view thing;
        std::optional<Reach> reach;
        V want;
    };
    const std::vector<Case> cases = {
        {"files", Reach::link(4), V{"a=open", "b=members:4", "c=link:5", "d=open", "frame f=link:4"}},
        {"files", Reach::members(4), V{"a=link:4", "b=open", "c=link:5", "d=open", "frame f=link:4"}},
        {"files", std::nullopt, V{"a=link:4", "b=members:4", "c=link:5", "d=open", "frame f=link:4"}},
        {"frames/new", std::nullopt, V{"a=link:4", "b=members:4", "c=link:5", "d=open", "frame f=link:4",
                                       "frame new=open"}},
        {"files/c", std::nullopt, V{"a=link:4", "b=members:4", "c=open", "d=open", "frame f=link:4"}},
        {"files/x", Reach::link(4), V{"a=link:4", "b=members:4", "c=link:5", "d=open", "frame f=link:4"}},
        {"files/a/", std::nullopt, V{"a=link:4", "b=members:4", "c=link:5", "d=open", "frame f=link:4"}},
        {"other/a", std::nullopt, V{"a=link:4", "b=members:4", "c=link:5", "d=open", "frame f=link:4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(files_of(Published(p).opened(c.thing, c.reach)), c.want) << c.thing;
}

TEST(Published, MarkPublishedSetsEachEntry) {
    const Published p = from_rows({{"publish/files/docs", "link:2"}, {"publish/files/work/plan.txt", "open"}});
    std::vector<Entry> root = {Entry{.name = "docs", .dir = true}, Entry{.name = "work", .dir = true},
                               Entry{.name = "docsx"}};
    mark_published(root, "/", p);
    EXPECT_TRUE(root[0].published);
    EXPECT_EQ(root[0].reach, "link");
    EXPECT_FALSE(root[1].published) << "a folder holding a published file is not itself covered";
    EXPECT_EQ(root[1].reach, std::nullopt);
    EXPECT_FALSE(root[2].published);

    std::vector<Entry> work = {Entry{.name = "plan.txt"}, Entry{.name = "other.txt", .published = true,
                                                                .reach = "open"}};
    mark_published(work, "/work/", p);
    EXPECT_TRUE(work[0].published);
    EXPECT_EQ(work[0].reach, "open");
    EXPECT_FALSE(work[1].published) << "marks are set, not only added";
    EXPECT_EQ(work[1].reach, std::nullopt);
    std::vector<Entry> docs = {Entry{.name = "a.txt"}};
    mark_published(docs, "docs", p);
    EXPECT_EQ(docs[0].reach, "link");
}

}  // namespace
}  // namespace tarnwick::space::published_test
