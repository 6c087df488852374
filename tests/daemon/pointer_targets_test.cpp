// The published things a pointer may lead to, from the spaces' published
// links: the link text asked of the check, what the check refuses left
// out, members-only links never asked, and the order of the answer.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/pointers.hpp"

namespace tarnwick::daemon::pointer_targets_test {
namespace {

json link_of(std::string address, std::string reach, std::optional<std::string> key = {}) {
    json one = {{"address", std::move(address)}, {"reach", std::move(reach)}, {"generation", 1}};
    if (key) one["key"] = *key;
    return one;
}

// Records what it was asked; refuses a text holding "refused", answers
// the rest as their canonical form.
struct RecordingCheck {
    std::vector<std::pair<std::string, std::string>> asked;

    LinkCheck check() {
        return [this](std::string_view address, std::string_view url) -> Result<std::string> {
            asked.emplace_back(address, url);
            if (url.find("refused") != std::string_view::npos) return fail(ErrorKind::invalid, "Publish it first.");
            return "kept " + std::string(url);
        };
    }
};

TEST(PointerTargets, LinkTextsInNameOrderWithinEachSpace) {
    json garden = json::object();
    // Inserted out of order: the answer follows the names' byte order.
    garden["frames/f"] = link_of("seat-f", "link", "fk");
    garden["files/my notes/été 1.txt"] = link_of("garden", "link", "rk.k1");
    garden["files/"] = link_of("garden", "open");
    garden["files/team"] = link_of("garden", "members", "rk.k2");
    garden["files/refused.txt"] = link_of("garden", "link", "rk.k3");
    garden["frames/o"] = link_of("seat-o", "open");
    json shop = json::object();
    shop["files/a.txt"] = {{"reach", "link"}, {"generation", 1}};  // no address of its own, no key
    const std::vector<LinkedSpace> spaces = {{"shop", "Shop", shop}, {"garden", "Garden", garden}};

    RecordingCheck check;
    const auto targets = pointer_targets_of(spaces, check.check());
    ASSERT_TRUE(targets) << targets.error().message;

    const std::vector<std::pair<std::string, std::string>> asked = {
        {"shop", "#shop/a.txt"},
        {"garden", "#garden"},
        {"garden", "#garden:rk.k1/my%20notes/%C3%A9t%C3%A9%201.txt"},
        {"garden", "#garden:rk.k3/refused.txt"},
        {"garden", "#seat-f:fk"},
        {"garden", "#seat-o"},
    };
    EXPECT_EQ(check.asked, asked);
    const auto target = [](std::string space, std::string name, std::string thing, std::string url) {
        return json{{"space", std::move(space)}, {"space_name", std::move(name)}, {"target", std::move(thing)},
                    {"url", "kept " + url}};
    };
    const json expected = json::array({
        target("shop", "Shop", "files/a.txt", "#shop/a.txt"),
        target("garden", "Garden", "files/", "#garden"),
        target("garden", "Garden", "files/my notes/été 1.txt", "#garden:rk.k1/my%20notes/%C3%A9t%C3%A9%201.txt"),
        target("garden", "Garden", "frames/f", "#seat-f:fk"),
        target("garden", "Garden", "frames/o", "#seat-o"),
    });
    EXPECT_EQ(*targets, expected) << targets->dump(1);
}

TEST(PointerTargets, OnlyMembersOrNothingAsksNothing) {
    json team = json::object();
    team["files/"] = link_of("team", "members", "rk.k");
    const std::vector<LinkedSpace> spaces = {{"team", "Team", team}, {"empty", "Empty", json::object()}};
    RecordingCheck check;
    const auto targets = pointer_targets_of(spaces, check.check());
    ASSERT_TRUE(targets);
    EXPECT_EQ(*targets, json::array());
    EXPECT_TRUE(check.asked.empty());
}

}  // namespace
}  // namespace tarnwick::daemon::pointer_targets_test
