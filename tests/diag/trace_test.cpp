/*
 * Writes to the trace through refresh, access and hail, and reads it back as structs with records
 * or as one JSON object per line with jsonl. All three writers put into one ring shared by the
 * whole process, so each test that writes calls clear first. hail also asks a function set with
 * tell_relays whether a host is a relay, and the test that sets it takes it away again. Around
 * this lie checks of host_of, of the cutting of long texts, of the ids and of writes from several
 * threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "diag/trace.hpp"
#include "util/json.hpp"

namespace tarnwick::trace::trace_test {
namespace {

// The keys every line of the view must have, in this order. The lines are parsed as ordered_json,
// since a JSON type that sorts its keys would hide a change of order.
const std::vector<std::string> k_keys = {"id",      "kind", "at",     "way",     "wire", "host",  "address",
                                         "outcome", "ms",   "reason", "article", "line", "status"};

// Splits the view at its line feeds and parses each piece. Parsing runs without exceptions, so a
// broken line shows up as a discarded value and a failed check instead of ending the test.
std::vector<ordered_json> view_lines() {
    std::vector<ordered_json> out;
    const std::string text = jsonl();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
        // Needed to end the loop: npos + 1 wraps round to 0, so without the break the reading
        // would start over at the first line again and again.
        if (end == std::string::npos) break;
        auto parsed = ordered_json::parse(text.substr(at, end - at), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text.substr(at, end - at);
        out.push_back(std::move(parsed));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> keys_of(const ordered_json& line) {
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(Trace, RefreshRecords) {
    clear();
    refresh("0a1b2c3d", "https://relay.example:8443/base/", "addr", "ready", 12, "stored");
    refresh("0a1b2c3d", std::nullopt, "addr", "skipped", 0, "publish-not-allowed");
    const auto kept = records();
    ASSERT_EQ(kept.size(), 2u);
    // The time cannot be known beforehand, so it is copied from the record itself and checked on
    // its own afterwards. The last three fields, article, line and status, stay empty for a
    // refresh.
    Record want{"0a1b2c3d", "refresh", kept[0].at, "relay", "http", "relay.example:8443", "addr", "ready", 12,
                "stored", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(kept[0], want);
    // The bound has thirteen digits; a time in seconds, near 1.7 thousand million, would fall far
    // below it.
    EXPECT_GT(kept[0].at, 1'600'000'000'000u) << "wall-clock milliseconds";
    EXPECT_EQ(kept[1].host, std::nullopt) << "no relay involved";
    // Way and wire are filled in even when no relay url was given; only the host is left empty.
    EXPECT_EQ(kept[1].way, "relay");
    EXPECT_EQ(kept[1].wire, "http");
    EXPECT_EQ(kept[1].article, std::nullopt);
}

TEST(Trace, HostOfUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"wt://192.0.2.7:4433/abc", "192.0.2.7:4433"},
        {"wt://host:443#frag", "host:443"},
        {"https://user:pw@h.example:1/p?q", "user:pw@h.example:1"},  // nothing but the cut is parsed
        {"https://h.example?q#f", "h.example?q"},
        {"https://[::1]:8443/t/a", "[::1]:8443"},
        {"https://a.example://b/", "a.example"},
        {"no-scheme-at-all", "no-scheme-at-all"},
        {"no-scheme/path", "no-scheme"},
        {"", ""},
    };
    // The host is what lies between "://" and the next "/" or "#", port included; a "?" does not
    // end it. Without a scheme the cut starts at the front, so "no-scheme/path" gives "no-scheme".
    for (const auto& [url, host] : cases) EXPECT_EQ(host_of(url), host) << url;
}

TEST(Trace, TheRingKeepsTheLatestRecords) {
    clear();
    // One record more than the ring holds, with ids from 0 to k_capacity, so exactly the record
    // with id 0 must be lost.
    for (std::size_t i = 0; i < k_capacity + 1; ++i)
        refresh(std::to_string(i), std::nullopt, "a", "ready", i, "stored");
    const auto kept = records();
    ASSERT_EQ(kept.size(), k_capacity);
    EXPECT_EQ(kept.front().id, "1") << "the 2001st pushed out the first";
    EXPECT_EQ(kept.back().id, std::to_string(k_capacity));
    // The view starts with the oldest record kept, just as records does.
    EXPECT_EQ(view_lines().front()["id"], "1");
}

TEST(Trace, AccessOutcomesByStatus) {
    clear();
    // Both edges matter here: 399 is still ready and 400 already failed. Among the client errors
    // only 401 and 403 count as refused.
    const std::pair<std::uint16_t, const char*> cases[] = {{200, "ready"},  {304, "ready"},   {399, "ready"},
                                                           {401, "refused"}, {403, "refused"}, {400, "failed"},
                                                           {404, "failed"},  {500, "failed"}};
    for (const auto& [status, outcome] : cases)
        access("7", "direct", "webtransport", "door.example", "addr", "KV.GET x", status, 3, "");
    const auto kept = records();
    // An ASSERT, because the loop uses the index of a record to look up its case; with more
    // records than cases it would read past the table.
    ASSERT_EQ(kept.size(), std::size(cases));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].outcome, cases[i].second) << cases[i].first;
        EXPECT_EQ(kept[i].status, cases[i].first);
        EXPECT_EQ(kept[i].article, "REQ-2");
        EXPECT_EQ(kept[i].line, "KV.GET x");
        EXPECT_EQ(kept[i].host, "door.example");
    }
    // What is not known is passed as nullopt and must stay empty in the record, with no default
    // put in its place.
    access("abcdef01", std::nullopt, std::nullopt, std::nullopt, "addr", std::nullopt, 401, 0, "link required");
    const Record last = records().back();
    EXPECT_EQ(last.way, std::nullopt);
    EXPECT_EQ(last.wire, std::nullopt);
    EXPECT_EQ(last.host, std::nullopt);
    EXPECT_EQ(last.line, std::nullopt);
    EXPECT_EQ(last.reason, "link required");
}

// Compares host and port together, so "relay.example:10" is not this relay.
bool relay_nine(std::string_view host) { return host == "relay.example:9"; }

TEST(Trace, HailRecordsTellTheWayFromItsUrl) {
    clear();
    tell_relays(&relay_nine);
    const struct {
        const char* url;
        const char* way;
        const char* wire;
        const char* host;
    } cases[] = {
        {"wt://10.0.0.5:4433/addr#hash", "direct", "webtransport", "10.0.0.5:4433"},
        {"wt://relay.example:9/addr#hash", "relay", "webtransport", "relay.example:9"},
        {"wt://relay.example:10/addr#hash", "direct", "webtransport", "relay.example:10"},  // another port
        {"https://door.example/t/addr", "envelope", "http", "door.example"},
    };
    for (const auto& c : cases) hail("00c0ffee", c.url, "addr", "failed", 0, "no-answer");
    // Taken away before the checks, so that an ASSERT ending the test early cannot leave the
    // function in place for later tests.
    tell_relays(nullptr);
    const auto kept = records();
    ASSERT_EQ(kept.size(), std::size(cases));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].way, cases[i].way) << cases[i].url;
        EXPECT_EQ(kept[i].wire, cases[i].wire) << cases[i].url;
        EXPECT_EQ(kept[i].host, cases[i].host) << cases[i].url;
        EXPECT_EQ(kept[i].article, "OPEN-7");
        EXPECT_EQ(kept[i].line, std::nullopt);
        EXPECT_EQ(kept[i].status, std::nullopt);
    }
}

// Repeats a whole unit, which may be several bytes long; the std::string constructor can repeat
// only a single byte.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(Trace, ReasonsAndLinesAreCutByCharacters) {
    clear();
    // 200 characters in 400 bytes. A limit counted in bytes would cut this text in half, while one
    // counted in characters keeps it whole.
    const std::string wide200 = repeat("\xC3\xBC", 200);  // ü
    const struct {
        std::string reason;
        std::string kept;
    } reasons[] = {
        {std::string(250, 'e'), std::string(200, 'e')},
        {wide200, wide200},
        {wide200 + "!", wide200},
        {"bad \xFF\xFE bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        {"cut \xE2\x82 short", "cut \xEF\xBF\xBD short"},  // one replacement for a cut sequence
    };
    // Each reason goes through all three writers, since each must cut it in the same way. The
    // records come in threes, so record 7 belongs to reasons[7 / 3], which is reasons[2].
    for (const auto& r : reasons) {
        hail("1", "wt://h:1/a#x", "a", "failed", 0, r.reason);
        refresh("1", std::nullopt, "a", "failed", 0, r.reason);
        access("1", std::nullopt, std::nullopt, std::nullopt, "a", std::nullopt, 500, 0, r.reason);
    }
    const auto kept = records();
    ASSERT_EQ(kept.size(), 3 * std::size(reasons));
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].reason, reasons[i / 3].kept) << i;

    clear();
    access("1", std::nullopt, std::nullopt, std::nullopt, "a", "GET /" + repeat("\xE2\x82\xAC", 400), 200, 0, "");
    const std::string line = *records().back().line;
    // "GET /" takes 5 of the 300 characters and leaves room for 295 euro signs of three bytes
    // each, 890 bytes in all.
    EXPECT_EQ(line, "GET /" + repeat("\xE2\x82\xAC", 295)) << "300 characters, none split";
}

TEST(Trace, AHugeInvalidErrorTextMakesOneRecordAndTheViewParses) {
    clear();
    std::string text;
    // Every seventh byte is 0xC0, which can never occur in valid UTF-8, so the text has invalid
    // bytes from its start to its end.
    for (int i = 0; i < 100'000; ++i) text += (i % 7 == 0) ? '\xC0' : 'x';
    access("1", "direct", "webtransport", "h", "a", "KV.GET k", 502, 4, text);
    const auto lines = view_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The limit counts characters, and each replaced byte becomes a character of three bytes, so
    // the size in bytes may be up to three times the limit.
    EXPECT_LE(lines[0]["reason"].get<std::string>().size(), 3 * k_max_reason);
}

TEST(Trace, TheViewWritesThirteenKeysInOrder) {
    clear();
    EXPECT_EQ(jsonl(), "") << "an empty ring is an empty view";
    // One record from each writer, because each leaves different fields empty and all must still
    // give the same thirteen keys.
    hail(id(), "wt://h:1/a#x", "a", "ready", 5, "answered");
    access("3", "direct", "webtransport", "h", "a", "ME", 200, 1, "");
    refresh(id(), std::nullopt, "a", "skipped", 0, "publish-not-allowed");
    const auto lines = view_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(keys_of(line), k_keys) << line.dump();
    // An empty field is written as null instead of being left out.
    EXPECT_TRUE(lines[0]["status"].is_null());
    EXPECT_TRUE(lines[0]["line"].is_null());
    EXPECT_EQ(lines[1]["status"], 200);
    EXPECT_EQ(lines[1]["line"], "ME");
    EXPECT_TRUE(lines[2]["host"].is_null());
    EXPECT_TRUE(lines[2]["article"].is_null());
}

TEST(Trace, IdsAreEightLowerCaseHexDigits) {
    const std::string a = id(), b = id();
    // A length of exactly eight also means that a small value must keep its leading zeros.
    for (const auto& x : {a, b}) {
        EXPECT_EQ(x.size(), 8u);
        EXPECT_EQ(x.find_first_not_of("0123456789abcdef"), std::string::npos) << x;
    }
    EXPECT_NE(a, b);
}

TEST(Trace, PutsFromManyThreadsKeepTheBound) {
    clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Four threads write 1000 records each, 4000 in all, which is more than the ring
            // holds.
            for (int i = 0; i < 1000; ++i) hail(std::to_string(t), "wt://h:1/a", "a", "ready", 0, "answered");
        });
    // Every thread must be joined before the count is read, and before the vector goes away, as
    // destroying a running std::thread ends the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(records().size(), k_capacity);
}

}  // namespace
}  // namespace tarnwick::trace::trace_test
