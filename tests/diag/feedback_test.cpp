/*
 * Follows a piece of feedback from what a person typed to the issue number that comes back. check
 * trims and limits it and returns the cleaned copy, message turns that copy into JSON, with or
 * without a report, and endpoint and issue_number cover the sending address and the answer. The
 * remaining tests cover the system's name and the log's tail, read from files in temporary
 * folders, and the base url from an environment variable. That variable belongs to the whole
 * process, so its test puts the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "diag/feedback.hpp"
#include "common/temp_folder.hpp"

namespace tarnwick::feedback::feedback_test {
namespace {

using tarnwick::testing::spill;
using tarnwick::testing::TempFolder;

// Fills in only kind and text, so a refusal in the first table can come from these two alone.
Feedback said(std::string kind, std::string text) {
    Feedback f;
    f.kind = std::move(kind);
    f.text = std::move(text);
    return f;
}

TEST(Feedback, RefusalsAndLimitsInTheirOrder) {
    // Three blanks in front and two behind make this five bytes longer than k_max_text. It is
    // accepted only because the length is measured after trimming.
    const std::string spaced_full = "  \t" + std::string(k_max_text, 'a') + " \n";
    // Where two things are wrong, the table fixes which refusal is given: an empty kind with an
    // empty text is refused for its kind. The ideographic space U+3000 counts as blank too, so a
    // text of blanks alone is refused as empty.
    const struct {
        const char* what;
        Feedback given;
        std::optional<std::string> refusal;  // none: accepted
    } cases[] = {
        {"a bug", said("bug", "it broke"), std::nullopt},
        {"an idea", said("idea", "x"), std::nullopt},
        {"other", said("other", "x"), std::nullopt},
        {"a capital letter", said("Bug", "it broke"), "feedback is bug, idea or other"},
        {"an unknown kind", said("praise", "x"), "feedback is bug, idea or other"},
        {"the kind before the text", said("", ""), "feedback is bug, idea or other"},
        {"only spaces", said("bug", " \t\n\u3000"), "say something first"},
        {"10,240 bytes in spaces", said("bug", spaced_full), std::nullopt},
        {"one byte more", said("bug", std::string(k_max_text + 1, 'a')), "that is too long for one message"},
    };
    for (const auto& c : cases) {
        const auto checked = check(c.given);
        if (c.refusal) {
            // An ASSERT, because the next lines read the error, which exists only on a refusal.
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message, *c.refusal) << c.what;
            EXPECT_EQ(checked.error().kind, ErrorKind::invalid) << c.what;
        } else {
            EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error().message);
        }
    }
    // The result carries the trimmed text, not the one given.
    EXPECT_EQ(check(said("bug", spaced_full))->text, std::string(k_max_text, 'a'));
}

TEST(Feedback, PicturesByCountThenSize) {
    // Five pictures are too many however small they are. In the last case the first picture is
    // fine and the second is one byte over, so a check of the first alone would not be enough.
    const struct {
        const char* what;
        std::vector<std::string> images;
        bool taken;
    } cases[] = {
        {"none", {}, true},
        {"four tiny", std::vector<std::string>(4, "x"), true},
        {"five tiny", std::vector<std::string>(5, "x"), false},
        {"one of exactly 3 MiB", {std::string(k_max_image, 'j')}, true},
        {"one byte over", {"x", std::string(k_max_image + 1, 'j')}, false},
    };
    for (const auto& c : cases) {
        Feedback f = said("idea", "look");
        f.images = c.images;
        const auto checked = check(f);
        EXPECT_EQ(checked.has_value(), c.taken) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().message, "at most four pictures, each a small JPEG") << c.what;
        }
    }
    Feedback both = said("idea", "  ");
    both.images = std::vector<std::string>(5, "x");
    EXPECT_EQ(check(both).error().message, "say something first") << "the text is checked before the pictures";
}

TEST(Feedback, TheMessageLeavesOutWhatWasNotGiven) {
    // Every optional field gets its own kind of blank: a name of spaces, an email with spaces
    // around it, an empty browser.
    Feedback f = said("bug", "  it broke ");
    f.name = "  ";
    f.email = " me@example.org ";
    f.images = {"jpeg1"};
    f.page = "#/devices";
    f.browser = "";
    const Feedback checked = *check(f);
    const json plain = message(checked, std::nullopt);
    // The name is gone because nothing was left of it after trimming, and the email is kept
    // without its spaces. Page and browser were given but do not appear, as there is no report to
    // hold them.
    EXPECT_EQ(to_compact(plain),
              R"({"email":"me@example.org","images":["jpeg1"],"kind":"bug","testing":false,"text":"it broke"})");

    // The report has a "testing" of its own, yet the outer message must keep its field of that
    // name as well, as the list of keys at the end shows.
    json report = {{"version", "1.1.8"}, {"testing", false}};
    const json with = message(checked, report);
    EXPECT_FALSE(with.contains("name"));
    EXPECT_FALSE(with.contains("page")) << "page and browser go inside the report only";
    EXPECT_EQ(with["report"]["page"], "#/devices");
    EXPECT_EQ(with["report"]["browser"], "") << "kept even when empty";
    EXPECT_EQ(with["report"]["version"], "1.1.8");
    std::vector<std::string> keys;
    for (auto it = with.begin(); it != with.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "images", "kind", "report", "testing", "text"}));
}

TEST(Feedback, EndpointFromTheBase) {
    // However many slashes end the base, exactly one stands before "feedback".
    for (const char* base : {"https://f.example", "https://f.example/", "https://f.example///"})
        EXPECT_EQ(endpoint(base), "https://f.example/feedback") << base;
    // A path in the base is kept, so "/api/" leads to "/api/feedback".
    EXPECT_EQ(endpoint("http://127.0.0.1:9/api/"), "http://127.0.0.1:9/api/feedback");
}

TEST(Feedback, TheAnswersIssueNumber) {
    // Only a whole, non-negative JSON number is accepted, and 0 is one. 4.0 is refused although
    // its value is whole, because it is written as a fraction, and "42" because it is a string.
    const struct {
        const char* answer;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {R"({"number": 42})", 42},
        {R"({"number": 0, "url": "x"})", 0},
        {R"({"number": "42"})", std::nullopt},
        {R"({"number": -1})", std::nullopt},
        {R"({"number": 4.5})", std::nullopt},
        {R"({"number": 4.0})", std::nullopt},
        {R"({"issue": 4})", std::nullopt},
        {R"([42])", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = issue_number(c.answer);
        // Asks whether a number is expected, not whether it is nonzero, so the case with 0 takes
        // this branch too.
        if (c.number) {
            EXPECT_EQ(got, *c.number) << c.answer;
        } else {
            ASSERT_FALSE(got) << c.answer;
            EXPECT_EQ(got.error().message, "the feedback server named no issue") << c.answer;
        }
    }
    // Text that is no JSON fails earlier, in the reader, and its message must differ from the one
    // for a missing number.
    const auto not_json = issue_number("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_NE(not_json.error().message, "the feedback server named no issue") << "the reader's own words";
}

TEST(Feedback, TheBaseFromTheEnvironment) {
    const char* old = std::getenv("TARNWICK1_FEEDBACK_URL");
    // Copied before the first setenv, since that call may change or free the text getenv points
    // to.
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    const std::pair<const char*, std::string> cases[] = {
        {"http://127.0.0.1:5/", "http://127.0.0.1:5/"},
        {"", std::string(k_builtin_url)},
        {"\xFF", std::string(k_builtin_url)},
    };
    // An empty value and one that is not valid UTF-8 both count as not set and give the built-in
    // url. A usable value comes back unchanged, its trailing slash included.
    for (const auto& [value, want] : cases) {
        ::setenv("TARNWICK1_FEEDBACK_URL", value, 1);
        EXPECT_EQ(url_from_env(), want) << value;
    }
    ::unsetenv("TARNWICK1_FEEDBACK_URL");
    EXPECT_EQ(url_from_env(), k_builtin_url);
    // If the variable was not set before, it stays unset. The checks above are all EXPECT, so a
    // failed one does not skip this line.
    if (kept) ::setenv("TARNWICK1_FEEDBACK_URL", kept->c_str(), 1);
}

TEST(Feedback, OsVersion) {
    // The first PRETTY_NAME line wins, with or without quotes, and doubled quotes all come off. An
    // empty name is still an answer, unlike a missing line. An indented key does not count.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Plain\nPRETTY_NAME=\"Second\"", "Plain"},
        {"PRETTY_NAME=\"\"", ""},
        {"PRETTY_NAME=\"\"quoted\"\"\n", "quoted"},
        {" PRETTY_NAME=\"indented\"\nNAME=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(os_version_in(text), want) << text;
    TempFolder dir;
    spill(dir.path() / "os-release", "PRETTY_NAME=\"Here\"\n");
    EXPECT_EQ(os_version(dir.path() / "os-release"), "Here");
    EXPECT_EQ(os_version(dir.path() / "none"), std::nullopt);
}

TEST(Feedback, LinksInTheLogAreMasked) {
    // Whatever follows "/v/" up to the next blank or tab becomes one ellipsis, at every place in
    // the line. With nothing after "/v/" there is nothing to mask, and the line stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"open http://127.0.0.1:4000/v/#abc:KEY now", "open http://127.0.0.1:4000/v/\xE2\x80\xA6 now"},
        {"a /v/x b /v/y", "a /v/\xE2\x80\xA6 b /v/\xE2\x80\xA6"},
        {"ends /v/", "ends /v/"},
        {"tab /v/key\tafter", "tab /v/\xE2\x80\xA6\tafter"},
        {"nothing here", "nothing here"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(masked(line), want) << line;
}

TEST(Feedback, TheLogsTail) {
    TempFolder dir;
    // A missing file gives no value, which differs from an empty list of lines.
    EXPECT_EQ(tail(dir.path() / "tarnwick.log", k_tail_lines), std::nullopt) << "no log file";

    // One small file for three steps: the carriage return goes, the invalid byte becomes U+FFFD,
    // and the link is masked.
    spill(dir.path() / "short.log", "one\r\ntwo \xFF\nlink /v/#a:secret\n");
    EXPECT_EQ(tail(dir.path() / "short.log", k_tail_lines),
              (std::vector<std::string>{"one", "two \xEF\xBF\xBD", "link /v/\xE2\x80\xA6"}));

    // 300 KiB of numbered lines: at most 200, the last one whole, none partial.
    std::string big;
    std::size_t n = 0;
    while (big.size() < 300 * 1024) {
        // The length changes from line to line, by 0 to 49 letters, so line ends do not fall at
        // regular distances.
        big += "line " + std::to_string(n) + " " + std::string(n % 50, 'x') + "\n";
        ++n;
    }
    spill(dir.path() / "big.log", big);
    const auto got = tail(dir.path() / "big.log", k_tail_lines);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), k_tail_lines);
    // n has already moved past the last line written, so that line has the number n - 1.
    EXPECT_EQ(got->back(), "line " + std::to_string(n - 1) + " " + std::string((n - 1) % 50, 'x'));
    // A first line cut in its middle would as a rule not begin with "line ", so this is the check
    // against partial lines.
    for (const auto& line : *got) EXPECT_TRUE(line.starts_with("line ")) << line;

    // Fewer lines than asked after the cut: the cut one alone is dropped.
    std::string long_lines;
    // Three lines of 102,401 bytes each make 307,203 bytes. The part that is read starts inside
    // the line of a's, so that one is dropped and the b's and c's remain whole.
    for (int i = 0; i < 3; ++i) long_lines += std::string(100 * 1024, static_cast<char>('a' + i)) + "\n";
    spill(dir.path() / "long.log", long_lines);
    const auto few = tail(dir.path() / "long.log", k_tail_lines);
    ASSERT_TRUE(few);
    ASSERT_EQ(few->size(), 2u);
    EXPECT_EQ(few->front(), std::string(100 * 1024, 'b'));
}

}  // namespace
}  // namespace tarnwick::feedback::feedback_test
