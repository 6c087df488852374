// Lookups and puts taken up from the last place: whatever the order the
// keys come in, each lookup is the map's own lower bound and the puts end
// as puts by key.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/ordered.hpp"

namespace tarnwick::ordered_test {
namespace {

TEST(LowerFrom, EveryAnswerIsTheLowerBoundWhateverTheOrderAsked) {
    std::map<std::string, int> map{{"b", 1}, {"d", 2}, {"f", 3}, {"f/x", 4}, {"h", 5}};
    const struct {
        const char* name;
        std::vector<std::string> asked;
    } cases[] = {
        {"in order, each held", {"b", "d", "f", "f/x", "h"}},
        {"in order, between and around", {"a", "c", "e", "f-", "g", "z"}},
        {"each twice", {"b", "b", "f", "f", "h", "h"}},
        {"out of order", {"h", "b", "f/x", "a", "z", "d"}},
        {"past the end first", {"z", "a", "c"}},
    };
    for (const auto& one : cases) {
        auto from = map.begin();
        for (const std::string& key : one.asked) {
            const auto found = lower_from(map, from, key);
            EXPECT_EQ(found, map.lower_bound(key)) << one.name << ": " << key;
            from = found != map.end() && found->first == key ? std::next(found) : found;
        }
    }
    const std::map<std::string, int>& held = map;
    EXPECT_EQ(lower_from(held, held.begin(), "e"), held.find("f")) << "a map read only";
}

// Puts from a carried place end as puts by key do, each saying whether it
// changed the map, in order or not.
TEST(PutFrom, EndsAsPutsByKeyWhateverTheOrder) {
    const std::map<std::string, std::string> start{{"b", "1"}, {"d", "2"}, {"f", "3"}};
    const std::vector<std::pair<std::string, std::string>> puts = {
        {"a", "0"}, {"b", "1"}, {"c", "x"}, {"d", "y"}, {"d", "y"}, {"g", "z"}, {"b", "w"}, {"e", "3"}, {"f", "3"}};
    auto carried = start;
    auto expected = start;
    auto from = carried.begin();
    for (const auto& [key, value] : puts) {
        const bool changed = expected[key] != value;
        expected[key] = value;
        EXPECT_EQ(put_from(carried, from, key, value), changed) << key;
        EXPECT_EQ(carried, expected) << key;
    }
}

}  // namespace
}  // namespace tarnwick::ordered_test
