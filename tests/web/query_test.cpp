// The query reader that owner routes read their keys with: named keys
// decoded, others ignored, a named key given twice or not UTF-8 refused.

#include <gtest/gtest.h>

#include <string>

#include "web/body.hpp"

namespace tarnwick::web::query_test {
namespace {

TEST(QueryOnce, ReadsTheNamedKeysOnceEach) {
    static constexpr std::string_view k_keys[] = {"prefix", "after"};
    struct Case {
        std::string query;
        std::string read;  // "key=value;..." or "<status> <body>"
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"prefix", "prefix=;"},
        {"prefix=", "prefix=;"},
        {"prefix=member%2F", "prefix=member/;"},
        {"prefix=t/lists%252Fbooks/", "prefix=t/lists%2Fbooks/;"},
        {"prefix=a+b%20c", "prefix=a b c;"},
        {"prefix=100%", "prefix=100%;"},
        {"prefix=%zz", "prefix=%zz;"},
        {"other=1&other=2&after=5", "after=5;"},
        {"pre%66ix=x", "prefix=x;"},
        {"after=1&prefix=p&", "after=1;prefix=p;"},
        {"prefix=a&prefix=a", "400 the query gives `prefix` more than once"},
        {"prefix=a&pre%66ix=b", "400 the query gives `prefix` more than once"},
        {"prefix=%C3%28", "400 the query's `prefix` is not UTF-8 text"},
        {"other=%C3%28", ""},
    };
    for (const auto& c : cases) {
        const auto got = query_once(c.query, k_keys);
        std::string read;
        if (got) {
            for (const auto& [key, value] : *got) read += key + "=" + value + ";";
        } else {
            read = std::to_string(got.error().status) + " " + got.error().body;
        }
        EXPECT_EQ(read, c.read) << c.query;
    }
}

}  // namespace
}  // namespace tarnwick::web::query_test
