// The real program's door views: a copy of someone else's space kept and
// served by a running `tarnwick`, asked over QUIC by the peer client as a
// member, a viewer and a stranger, each seeing the space view, the folder
// tree and the HELLO answer that carries the view as their role allows.

#include <gtest/gtest.h>

#include "door_program.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::views_program_test {
namespace {

// A listing answer as its names, folders marked with "/".
std::string names_of(const std::string& body) {
    auto list = json::parse(body, nullptr, false);
    if (!list.is_array()) return "not a list: " + body;
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += " ";
        out += e.value("name", std::string("?"));
        if (e.value("dir", false)) out += "/";
    }
    return out;
}

class ViewsProgram : public DoorProgram {};

TEST_F(ViewsProgram, MembersViewersAndStrangersSeeTheSpaceAsTheirRoleAllows) {
    auto first = start();
    stop(*first);
    plant();
    auto daemon = start();
    peer::run_on(client.io);

    // The collaborator: the whole view, every level.
    const std::string as_member = signed_in(member);
    const json hello = ask_json("HELLO" + as_member);
    ASSERT_TRUE(hello.contains("space")) << hello.dump();
    EXPECT_EQ(hello["space"]["address"], address);
    EXPECT_EQ(hello["space"]["role"], "collaborator");
    EXPECT_EQ(hello["space"]["you"], did(member));
    const json space = ask_json("SPACE" + as_member);
    EXPECT_EQ(space["name"], "Garden");
    EXPECT_EQ(space["description"], "a shared garden");
    EXPECT_EQ(space["replica"], true);
    EXPECT_EQ(space["holder"], false);  // the copy is this device's keeper's, not the member's
    EXPECT_EQ(space["people"].size(), 3u) << space["people"].dump();
    EXPECT_EQ(names_of(ask("TREE" + as_member).second), "notes/ private/");
    EXPECT_EQ(names_of(ask("TREE notes" + as_member).second), "a.md b.md");
    EXPECT_EQ(names_of(ask("TREE private" + as_member).second), "p.txt");
    EXPECT_EQ(ask("TREE ..%2Fsecret" + as_member), Answer(403, "forbidden"));

    // The viewer: the same folders, the members' keys, the viewer's role.
    const std::string as_viewer = signed_in(viewer);
    const json seen = ask_json("SPACE" + as_viewer);
    EXPECT_EQ(seen["role"], "viewer");
    EXPECT_TRUE(seen.contains("this_device"));
    EXPECT_EQ(names_of(ask("TREE private" + as_viewer).second), "p.txt");

    // A stranger with the link: what is published, and no members' keys.
    const std::string as_stranger = " o:" + proof();
    const json stranger_hello = ask_json("HELLO" + as_stranger);
    EXPECT_EQ(stranger_hello["space"]["role"], "");
    EXPECT_FALSE(stranger_hello["space"].contains("people"));
    const json stranger = ask_json("SPACE" + as_stranger);
    EXPECT_EQ(stranger["name"], "Garden");
    EXPECT_FALSE(stranger.contains("people"));
    EXPECT_FALSE(stranger.contains("you"));
    EXPECT_EQ(names_of(ask("TREE /" + as_stranger).second), "notes/");  // the root, named
    EXPECT_EQ(names_of(ask("TREE notes" + as_stranger).second), "a.md");
    EXPECT_EQ(ask("TREE private" + as_stranger), Answer(404, "not found"));
    EXPECT_EQ(ask("TREE notes%zz" + as_stranger), Answer(400, "bad name"));
    // The connection goes on serving after the refusals.
    EXPECT_EQ(ask_json("SPACE" + as_member)["role"], "collaborator");

    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::views_program_test
