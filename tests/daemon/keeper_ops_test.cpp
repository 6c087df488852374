// The person's pointers as the daemon serves and removes them, the reload
// after a restore, and the tests a profile passes before it is emptied.

#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/feed.hpp"
#include "daemon/pointers.hpp"
#include "daemon/reload.hpp"
#include "daemon/spaces/take_down.hpp"
#include "model/keeper.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::keeper_ops_test {
namespace {

// With no `shown`, public_ keeps the value a new Pointer starts with. "myblog" is built that way,
// and visitors find it below, so a pointer nobody has marked counts as public.
keeper::Pointer pointer(const char* url, std::optional<bool> shown) {
    keeper::Pointer p;
    p.space = "space-address";
    p.url = url;
    p.title = "Blog";
    if (shown) p.public_ = *shown;
    return p;
}

class Pointers : public testing::DaemonTest {
protected:
    // The record is saved before make(), so the daemon comes up already holding both pointers. The
    // profile folder has to exist before the save.
    void SetUp() override {
        keeper::Keeper record;
        record.pointers["myblog"] = pointer("https://a", std::nullopt);
        record.pointers["private"] = pointer("https://b", false);
        std::filesystem::create_directories(profile());
        ASSERT_TRUE(record.save(profile()));
        d = make();
    }
    std::shared_ptr<Daemon> d;
};

TEST_F(Pointers, VisitorsSeeOnlyPublicOnesByAnySpelling) {
    // The stored key is "myblog"; surrounding spaces, dots and capitals in the asked name make no
    // difference to the lookup.
    for (const char* name : {" My.Blog ", "myblog", "MYBLOG"}) {
        auto shown = public_pointer(*d, name);
        ASSERT_TRUE(shown) << name;
        EXPECT_EQ((*shown)["url"], "https://a");
        // pointer() fills in a space for each entry, so its absence here means it was left out of
        // what visitors are given.
        EXPECT_FALSE(shown->contains("space"));
    }
    EXPECT_FALSE(public_pointer(*d, "private"));
    const ordered_json all = public_pointers(*d);
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.contains("myblog"));
}

TEST_F(Pointers, DropSavesAndAnnounces) {
    // Subscribing before the failing drop matters: an announcement made by that drop would be
    // waiting in rx for the check below.
    auto rx = d->feed().changes.subscribe();
    auto missing = drop_pointer(*d, "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no such pointer");
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));  // nothing announced

    ASSERT_TRUE(drop_pointer(*d, "private"));  // not public, still removable
    ASSERT_TRUE(drop_pointer(*d, "My.Blog"));
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "pointers");
    EXPECT_TRUE(d->keeper().pointers.empty());
    // Once the last pointer is gone the saved file has no "pointers" member at all, rather than an
    // empty one.
    EXPECT_EQ(slurp(profile() / "person.json").find("\"pointers\""), std::string::npos);
}

TEST_F(Pointers, AFailedSaveChangesNothingInMemory) {
    // Nothing can be renamed over a folder in person.json's place.
    std::filesystem::remove(profile() / "person.json");
    spill(profile() / "person.json" / "in-the-way", "x");
    // "myblog" does exist, so this failure comes from the save and not from the lookup. The entry
    // must then still be in memory, or memory and disk would disagree.
    EXPECT_FALSE(drop_pointer(*d, "myblog"));
    EXPECT_TRUE(d->keeper().pointers.contains("myblog"));
}

TEST_F(Pointers, ReloadReadsTheRestoredRecord) {
    // This record has a name but no pointers, so the test can tell a reload that replaces the
    // record from one that merges into it.
    keeper::Keeper restored;
    restored.display.name = "Restored";
    ASSERT_TRUE(restored.save(profile()));
    reload_from_disk(*d);
    EXPECT_EQ(d->display().name, "Restored");
    EXPECT_TRUE(d->keeper().pointers.empty());
    // With no file to read, a reload ends in an empty record; the name from the previous reload
    // must not linger.
    std::filesystem::remove(profile() / "person.json");
    reload_from_disk(*d);
    EXPECT_EQ(d->display().name, "");
}

TEST_F(Pointers, ANamedPersonIsNeverBlank) {
    keeper::Keeper named;
    named.display.name = "Ann";
    ASSERT_TRUE(named.save(profile()));
    reload_from_disk(*d);
    EXPECT_FALSE(is_blank(*d));
    // The name alone brings the refusal: the record has no pointers and the test makes no space.
    auto dropped = drop_own_spaces(*d);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "this profile keeps spaces of its own; pair a fresh one");
}

TEST(TakeDown, DelegationLapsesAfterItsLastSecond) {
    const auto person = hail::SigningKey::generate();
    const auto device = hail::SigningKey::generate();
    const std::uint64_t issued = 1'800'000'000;
    auto made = hail::person::delegate_device(person, device.address(), issued);
    ASSERT_TRUE(made);
    const std::uint64_t expires = made->delegation.expires;
    const std::string text = made->to_base64url();
    // The bound is inclusive: at `expires` itself the delegation still holds, and one second later
    // it has lapsed.
    EXPECT_FALSE(delegation_lapsed(text, expires));
    EXPECT_TRUE(delegation_lapsed(text, expires + 1));
    // A missing or unreadable delegation counts as not lapsed, even at a time when the real one
    // has. A false result therefore does not show that a valid delegation exists.
    EXPECT_FALSE(delegation_lapsed(std::nullopt, expires + 1));
    EXPECT_FALSE(delegation_lapsed("not base64url!", expires + 1));
}

TEST(TakeDown, DoorClosedLine) {
    // The escapes are the UTF-8 bytes of a dash and a check mark. A hex escape takes in as many
    // hex digits as follow it, so the space before "abc" is also what ends the first one.
    EXPECT_EQ(door_closed_line("work", "abc"), "work: door closed \xE2\x80\x94 abc \xE2\x9C\x93\n");
}

}  // namespace
}  // namespace tarnwick::daemon::keeper_ops_test
