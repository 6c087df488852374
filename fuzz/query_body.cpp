// A KV.QUERY body as the door reads it, run against a small table: its
// conditions, limit and offset. A query never gives more rows than it
// counts, nor more than its limit. The same bytes as the query of a page of
// followers: a page read is never longer than the most a page holds, and
// takes its numbers from the query alone.

#include <filesystem>
#include <unistd.h>

#include "door/rows_verbs.hpp"
#include "fuzz_util.hpp"
#include "store/store.hpp"
#include "web/body.hpp"

namespace tarnwick::fuzz::target_query_body {

namespace {

// A folder of this run's own, removed when the run ends.
struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz_query_" + std::to_string(::getpid()));
    Folder() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

tarnwick::store::Store& table() {
    static Folder folder_kept;
    static tarnwick::store::Store store = [] {
        const auto& folder = folder_kept.path;
        auto opened = tarnwick::store::Store::open(folder / "table.jsonl", "fuzz");
        if (!opened) tarnwick::fuzz::broken("cannot open the table");
        const char* rows[] = {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y","c":[1,2]})", R"({"a":null})", "plain",
                              R"({"a":{"n":1}})", R"([1,2,3])"};
        int i = 0;
        for (const char* row : rows) (void)opened->put("member:did:dht:x", "r" + std::to_string(i++), row);
        return std::move(*opened);
    }();
    return store;
}

}  // namespace

TARNWICK_FUZZ_TARGET(query_body) {
    using namespace tarnwick;
    if (size > 65'536) return -1;
    const door::QueryAsked asked = door::query_asked(fuzz::text_of(data, size));
    fuzz::require(asked.where.is_object(), "query_asked: conditions that are no object");
    const auto result = table().query("", asked.where, asked.limit, asked.offset);
    fuzz::require(result.rows.size() <= result.total, "query: more rows than it counts");
    if (asked.limit) fuzz::require(result.rows.size() <= *asked.limit, "query: more rows than its limit");

    const std::string_view words = fuzz::text_of(data, size);
    const auto page = web::page_q(words);
    if (!page) {
        fuzz::require(page.error().status == 400, "page_q: a query it refuses is a 400");
    } else {
        fuzz::require(page->limit <= web::k_page_most, "page_q: a page past the most it holds");
        static constexpr std::string_view k_keys[] = {"offset", "limit"};
        const auto given = web::query_once(words, k_keys);
        fuzz::require(given.has_value(), "page_q: read a query its keys' reader refuses");
        if (!given->contains("limit")) fuzz::require(page->limit == web::k_page_limit, "page_q: a limit read from nowhere");
        if (!given->contains("offset")) fuzz::require(page->offset == 0, "page_q: an offset read from nowhere");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_query_body
