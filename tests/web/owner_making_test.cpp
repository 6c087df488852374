// Making and rewriting frames through the owner API: the make's answers by
// grant (the agent's consent, a conjure session's mark), its body's
// refusals, a zip adopted under the consent its query gives, a frame's
// source read within the walk's bounds and written back path by path, and
// the icon served with its type and a policy that runs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frames/remix.hpp"
#include "web/owner_making.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_making_test {
namespace {

namespace fs = std::filesystem;
using testing::as;

// Appends the low 16 bits of `v`, low byte first, as zip fields are laid out; higher bits are
// dropped, which is how put32 passes its upper half.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, then high half, so 0x04034B50 goes out as the bytes 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
// Builds a zip in memory from local headers, each followed by its name and its bytes. No central
// directory is written and the end record counts no entries, so the archive suits only a reader
// that walks the local headers.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [name, data] : entries) {
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, 0);
        // Method 0 means stored: the bytes follow as they are, which is why the two sizes below
        // are equal.
        put16(out, 0);
        put32(out, 0);
        // The checksum field stays zero whatever the data is, so the adoptions below rest on a
        // reader that does not hold an entry to it.
        put32(out, 0);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name + data;
    }
    // The end record is 22 bytes, this signature and 18 zeros. With no entries it is the whole
    // output, which the last check of the zip test sends.
    put32(out, 0x06054B50);
    return out + std::string(18, '\0');
}

// Gives each test a token of the local grant, a token of an agent named "helper", and one frame on
// disk, "mine", with the two files a frame must keep.
class OwnerMaking : public testing::WebTest {
protected:
    // The base is set up first, since the tokens and the daemon's directory used here come from
    // it.
    void SetUp() override {
        WebTest::SetUp();
        local = token_for(as(daemon::Grant::local));
        agent = token_for(testing::agent_named("helper"));
        mine = d->dir() / "frames" / "mine";
        spill(mine / "frame.json", R"({"name":"Mine"})");
        spill(mine / "public" / "index.html", "<p>");
    }
    // Sends one request and returns its answer. A null `token` means the local grant's. Without a
    // body no Content-Type is sent; an empty text still counts as a body and carries one.
    Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  const std::string* token = nullptr, std::string type = "application/json") {
        Request r = owner(std::move(method), std::move(target), token ? *token : local);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", std::move(type));
        }
        return answer_of(serve(std::move(r)));
    }
    // Joins status and body so that one comparison checks both. An answer without a body keeps the
    // space: "204 ".
    static std::string said(const Response& r) { return std::to_string(r.status) + " " + r.body; }
    // Rewrites files of "mine" through the API. `files` maps paths to texts, and a null value
    // takes the path out.
    std::string put_files(const json& files, const std::string* token = nullptr) {
        return said(call("PUT", "/owner/api/frames/mine/files", json{{"files", files}}.dump(), token));
    }
    std::string local, agent;
    fs::path mine;
};

// A manifest asking for the whole network, kept as raw text so that the written file can be
// compared byte for byte.
constexpr std::string_view k_wide = R"({"name":"Wide","permissions_backend":{"net":["*"]}})";

// The same body is sent twice: the agent's token gets a 409 with the permissions that need
// consent, and the local token then makes the frame without being asked.
TEST_F(OwnerMaking, AMakeAnswersTheEntryAndHoldsAnAgentToItsConsent) {
    const json wide = {{"name", "Wide"}, {"files", {{"public/index.html", "<p>"}, {"frame.json", k_wide}}}};
    const Response refused = call("POST", "/owner/api/frames/make", wide.dump(), &agent);
    ASSERT_EQ(refused.status, 409) << refused.body;
    const json body = json::parse(refused.body);
    EXPECT_EQ(body["needs_consent"], json::parse(R"({"net":["*"]})"));
    EXPECT_EQ(body["name"], "Wide");
    // The refusal must leave no folder behind; the make below then gets the plain id "wide".
    EXPECT_FALSE(fs::exists(d->dir() / "frames" / "wide"));

    const Response made = call("POST", "/owner/api/frames/make", wide.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(json::parse(made.body)["id"], "wide");
    EXPECT_EQ(slurp(d->dir() / "frames" / "wide" / "frame.json"), k_wide) << "the person's make keeps it byte for byte";

    // A conjure frame's ask, as the door attaches it.
    Request conjured = owner("POST", "/owner/api/frames/make", local,
                             json{{"name", "Made"}, {"frame", "ignored"}, {"files", {{"public/index.html", "<p>"}}}}.dump());
    // Added by hand because this request does not go through call(), which would set it.
    conjured.headers.emplace_back("Content-Type", "application/json");
    daemon::Principal conjure = as(daemon::Grant::agent);
    // The mark written into the manifest comes from the principal's frame; the "frame" field sent
    // in the body is not used for it.
    conjure.frame = "conj_1";
    conjured.principal = conjure;
    const Response by_conjure = answer_of(serve(std::move(conjured)));
    ASSERT_EQ(by_conjure.status, 200) << by_conjure.body;
    // The body held no frame.json, so the make writes one from the name and the mark, indented by
    // two spaces and with no newline at the end.
    EXPECT_EQ(slurp(d->dir() / "frames" / "made" / "frame.json"), "{\n  \"conjured_by\": \"conj_1\",\n  \"name\": \"Made\"\n}");

    // A name of blanks counts as none, and index.html must be spelt in its exact case here. An
    // empty `answer` marks the one case compared only by the start of its text.
    const struct {
        std::string body;
        std::string answer;
    } refusals[] = {
        {R"({"name":" ","files":{"public/index.html":"<p>"}})", "400 a frame needs a name"},
        {R"({"name":"x","files":{"Public/Index.html":"<p>"}})", "400 a frame needs public/index.html"},
        {R"({"name":"x","files":{"public/index.html":1}})", "422 the field `files` must be a map of paths to texts"},
        {R"({"name":"x","files":[]})", "422 the field `files` must be a map of paths to texts"},
        {R"({"name":"x","space":"nowhere","frame":"f"})", ""},
        {R"([])", "422 the body must be a JSON object"},
    };
    for (const auto& c : refusals) {
        const std::string got = said(call("POST", "/owner/api/frames/make", c.body));
        if (c.answer.empty()) {
            EXPECT_TRUE(got.starts_with("400 this device did not join nowhere")) << got;
        } else {
            EXPECT_EQ(got, c.answer) << c.body;
        }
    }
}

// One archive is sent under different consents: none, one that is not JSON, one given twice, and
// the one its manifest needs.
TEST_F(OwnerMaking, AZipIsHeldToTheConsentItsQueryGives) {
    const std::string zip = zip_of({{"frame.json", R"({"name":"Tide Chart","permissions_backend":{"net":["a.example"]}})"},
                                    {"public/index.html", "<p>"}});
    const Response asked = call("POST", "/owner/api/frames/adopt_zip", zip, nullptr, "application/zip");
    ASSERT_EQ(asked.status, 409) << asked.body;
    EXPECT_EQ(json::parse(asked.body)["needs_consent"], json::parse(R"({"net":["a.example"]})"));
    // The refused adoption leaves nothing at frames/incoming either.
    EXPECT_FALSE(fs::exists(d->dir() / "frames" / "incoming"));

    // %7Bnope decodes to {nope, which does not parse. This call and those after it send the zip
    // under call()'s default JSON type, and the adoptions still succeed.
    EXPECT_TRUE(said(call("POST", "/owner/api/frames/adopt_zip?consent=%7Bnope", zip)).starts_with("400 consent: "));
    // A parameter given twice is refused, not settled by taking the first or the last. Only the
    // status is compared.
    EXPECT_EQ(said(call("POST", "/owner/api/frames/adopt_zip?consent=1&consent=2", zip)).substr(0, 3), "400");
    // The query decodes to {"net":["a.example"]}, exactly what the manifest asks for.
    const Response adopted =
        call("POST", "/owner/api/frames/adopt_zip?consent=%7B%22net%22%3A%5B%22a.example%22%5D%7D", zip);
    ASSERT_EQ(adopted.status, 200) << adopted.body;
    EXPECT_EQ(json::parse(adopted.body)["id"], "tide_chart");
    // The agent sends {} as consent and is still answered 200. The id tide_chart is taken by now,
    // so this second adoption gets the suffix _2.
    const Response by_agent = call("POST", "/owner/api/frames/adopt_zip?consent=%7B%7D", zip, &agent);
    ASSERT_EQ(by_agent.status, 200) << "the agent's own consent, whatever it sends: " << by_agent.body;
    EXPECT_EQ(json::parse(by_agent.body)["id"], "tide_chart_2");
    EXPECT_EQ(said(call("POST", "/owner/api/frames/adopt_zip", zip_of({}))), "400 the zip holds no files");
}

// Lays out one file for each rule of the walk. Names with a leading dot and node_modules are
// passed over at the depths tried, `data` only at the top of the frame, and a file that is not
// UTF-8 or is too large is left out without failing the read.
TEST_F(OwnerMaking, TheSourceIsReadWithinItsBounds) {
    fs::remove_all(mine);
    spill(mine / "frame.json", "{}");
    spill(mine / "a.txt", "text");
    // The byte 0x89 cannot start a UTF-8 sequence, so this file is left out whatever its
    // extension.
    spill(mine / "logo.png", std::string("\x89PNG\xff\xfe", 6));
    spill(mine / ".git" / "HEAD", "x");
    spill(mine / "node_modules" / "m.js", "x");
    spill(mine / "data" / "d.txt", "x");
    spill(mine / "public" / "data" / "x.txt", "kept");
    spill(mine / "public" / "node_modules" / "y.js", "x");
    // Exactly 1 MiB is still read; over.txt, one byte longer, is left out.
    spill(mine / "big" / "edge.txt", std::string(1'048'576, 'e'));
    spill(mine / "big" / "over.txt", std::string(1'048'577, 'o'));
    const Response read = call("GET", "/owner/api/frames/mine/files");
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 200);
    const json files = json::parse(read.body)["files"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : files.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "big/edge.txt", "frame.json", "public/data/x.txt"}));
    EXPECT_EQ(read.body.substr(0, 20), R"({"files":{"a.txt":"t)");

    // Texts of 4 MiB in all are read; one byte more is refused.
    fs::remove_all(mine / "big");
    fs::remove(mine / "a.txt");
    // Three files of 1 MiB each, so that `last` alone decides whether the total passes 4 MiB.
    for (int i = 0; i < 3; ++i) spill(mine / ("f" + std::to_string(i)), std::string(1'048'576, 'x'));
    // 3 × 1,048,576 + 1,048,570 + 2 + 4 = 4,194,304, exactly the bound. logo.png is still there
    // with 6 bytes, so the 200 also shows that files passed over do not count.
    spill(mine / "last", std::string(1'048'576 - 6, 'x'));  // beside frame.json's 2 bytes and x.txt's 4
    EXPECT_EQ(call("GET", "/owner/api/frames/mine/files").status, 200);
    // One byte more refuses the whole read; the answer is not cut short to fit.
    spill(mine / "last", std::string(1'048'576 - 5, 'x'));
    EXPECT_EQ(said(call("GET", "/owner/api/frames/mine/files")), "400 this frame's source is larger than a page may read");

    EXPECT_EQ(said(call("GET", "/owner/api/frames/nothing/files")), "400 no frame called nothing");
    // The id alone makes this a shipped frame: the folder is written here by hand, yet both
    // reading its source and an empty rewrite are refused.
    spill(d->dir() / "frames" / "journal" / "frame.json", R"({"name":"Journal"})");
    const std::string shipped =
        "400 journal comes with Tarnwick and is kept as the app has it — make a copy to change it";
    EXPECT_EQ(said(call("GET", "/owner/api/frames/journal/files")), shipped);
    EXPECT_EQ(said(call("PUT", "/owner/api/frames/journal/files", R"({"files":{}})")), shipped);
}

// The answer's bytes are those of the JSON tree of the source as read, for
// texts and names that need every escape, texts that are not UTF-8, and
// folders of every shape the walk meets.
TEST_F(OwnerMaking, TheSourceAnswerIsTheBytesOfItsJsonTree) {
    // The 32 characters below 0x20, each of which JSON requires to be escaped inside a string.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    std::string large;
    // Mixes newlines and quotes into letters at uneven distances: a quote at 0 and 17, a newline
    // at 39. Where both rules meet, as at 119, the newline wins. One character is added at a time,
    // so the loop ends at the largest size still read.
    for (std::size_t i = 0; large.size() < remix::k_read_file_max; ++i)
        large += i % 40 == 39 ? '\n' : i % 17 == 0 ? '"' : static_cast<char>('a' + i % 26);
    large.resize(remix::k_read_file_max);
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Each case lists the files to write and the keys expected back. A backslash in a name comes
    // back as a slash, so two names can meet in one key, and a bad byte in a name becomes U+FFFD,
    // while bad bytes in the contents drop the file. The names e15 to e33 give the files' lengths
    // in bytes, with an escape as the first or last byte, at offsets 0, 14, 15, 16, 31 and 32.
    const struct Case {
        const char* what;
        Files files;
        std::vector<std::string> keys;  // frame.json besides
    } cases[] = {
        {"controls", {{"c.txt", controls + controls + "end"}}, {"c.txt"}},
        {"quotes and backslashes",
         {{"q\"uote.txt", "\"\\\"\\\\"}, {"back\\slash.txt", "\\"}, {"ctl\x01name", "x"}},
         {"back/slash.txt", "ctl\x01name", "q\"uote.txt"}},
        {"not UTF-8",
         {{"ok.txt", "fine"}, {"logo.png", std::string("\x89PNG\r\n\x1a\n\xff", 9)}, {"cut.txt", "abc\xe2\x82"},
          {"overlong", "\xc0\xaf"}, {"surrogate", "\xed\xa0\x80"}, {"beyond", "\xf4\x90\x80\x80"},
          {"late", std::string(40, 'a') + "\xff"}},
         {"ok.txt"}},
        {"non-ASCII",
         {{"u.txt", "é 日本 😀 \u2028 \x7f"}, {"é.txt", "é"}, {"n\xffm.txt", "bad name"}},
         {"n\xef\xbf\xbdm.txt", "u.txt", "é.txt"}},
        {"empty files", {{"empty", ""}, {"public/empty.js", ""}}, {"empty", "public/empty.js"}},
        {"escapes at the edges of blocks",
         {{"e15", std::string(14, 'x') + "\n"}, {"e16", std::string(15, 'x') + "\""}, {"e17", std::string(16, 'x') + "\\"},
          {"e31", "\x01" + std::string(30, 'x')}, {"e32", std::string(31, 'x') + "\x1f"},
          {"e33", std::string(16, 'x') + "é" + std::string(14, 'x') + "\t"}},
         {"e15", "e16", "e17", "e31", "e32", "e33"}},
        {"one large file", {{"big.js", large}, {"over.js", large + "x"}}, {"big.js"}},
        {"passed over",
         {{".env", "x"}, {"node_modules/m.js", "x"}, {"data/d.txt", "x"}, {"public/data/x.txt", "kept"},
          {"public/.cache/c", "x"}},
         {"public/data/x.txt"}},
        {"one key from two names", {{"a\\b", "top"}, {"a/b", "below"}, {"a.b", "dot"}}, {"a.b", "a/b"}},
    };
    // Compares the served bytes with the JSON writer's output for what remix::read_files returns,
    // then compares the keys with the expected list, so a mistake shared by both readers still
    // shows. `keys` is taken by value because frame.json is added to it.
    const auto check = [&](const std::string& what, std::vector<std::string> keys) {
        const Response read = call("GET", "/owner/api/frames/mine/files");
        // Inside a lambda this ends only the current check; the loop goes on to the next case.
        ASSERT_EQ(read.status, 200) << what << ": " << read.body.substr(0, 200);
        const auto source = remix::read_files(mine);
        ASSERT_TRUE(source) << what;
        json whole = json::object();
        whole["files"] = json(*source);
        EXPECT_EQ(read.body, to_compact(whole)) << what;
        EXPECT_EQ(header(read.headers, "content-type"), "application/json");
        keys.push_back("frame.json");
        // The parsed object gives its keys in byte order, so the expected list needs the same
        // order: s/10.txt comes before s/2.txt.
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> got;
        // Kept in a variable because items() refers to the object it walks; a temporary could be
        // gone before the loop starts.
        const json parsed = json::parse(read.body);
        for (const auto& [key, _] : parsed["files"].items()) got.push_back(key);
        EXPECT_EQ(got, keys) << what;
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, or files of the case before would turn up among
        // its keys.
        fs::remove_all(mine);
        spill(mine / "frame.json", R"({"name":"Mine"})");
        for (const auto& [path, bytes] : c.files) spill(mine / path, bytes);
        check(c.what, c.keys);
    }

    fs::remove_all(mine);
    spill(mine / "frame.json", R"({"name":"Mine"})");
    std::vector<std::string> keys;
    // Many short texts, each with a newline, quotes and a tab, where the large case above has a
    // single long one.
    for (int i = 0; i < 300; ++i) {
        const std::string key = "s/" + std::to_string(i) + ".txt";
        spill(mine / key, "line " + std::to_string(i) + "\n\"q\"\t");
        keys.push_back(key);
    }
    check("many small files", keys);

    fs::remove_all(mine);
    spill(mine / "frame.json", R"({"name":"Mine"})");
    spill(mine / "lib" / "l.js", "let x = \"l\";\n");
    // Links to a folder and to a file are followed and listed under the link's own name; the
    // dangling one is passed over. /dev/null reads as an empty text, so "nothing" is among the
    // keys.
    fs::create_symlink(mine / "lib", mine / "linked");
    fs::create_symlink(mine / "lib" / "l.js", mine / "file_link");
    fs::create_symlink(mine / "gone", mine / "dangling");
    fs::create_symlink("/dev/null", mine / "nothing");
    // A device that never ends is passed over like a file too large, not
    // read until memory runs out.
    fs::create_symlink("/dev/zero", mine / "zeros");
    check("links", {"file_link", "lib/l.js", "linked/l.js", "nothing"});
}

// Checks the writer alone, without a disk or a server, so it can be given an empty map, whose
// answer is {"files":{}}, and a key that is not valid UTF-8.
TEST(FilesJson, IsWhatTheJsonWriterGives) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    const std::map<std::string, std::string> cases[] = {
        {},
        {{"a.txt", ""}},
        {{"q\"uote", "back\\slash \"quoted\""}, {"u.txt", "é 日本 \x7f end"}, {"c.txt", controls}},
        {{"bad\xff", "x"}},
    };
    for (const auto& files : cases) {
        json whole = json::object();
        whole["files"] = json(files);
        EXPECT_EQ(remix::files_json(files), to_compact(whole));
    }
}

// The cases run in order on the same folder, so what an accepted one writes is there for the next.
// Paths are compared without regard to case: "Data/x" counts as the frame's data and "A" clashes
// with "a/b". Whole names are compared, so "database/x" passes. Taking out "a" in the same request
// makes room for "a/b", and taking out a file that is not there succeeds.
TEST_F(OwnerMaking, ARewriteRefusesEachPathItCannotWriteAndWritesNothingThen) {
    // 196 + 4 = 200 characters, the longest path accepted; the second case adds one and is
    // refused.
    const std::string long_key = std::string(196, 'a') + ".txt";
    const struct {
        json files;
        std::string answer;
    } cases[] = {
        {{{long_key, "x"}}, "204 "},
        {{{long_key + "x", "x"}}, "400 \"" + long_key + "x\" is not a plain relative path inside the frame"},
        {{{"", "x"}}, "400 \"\" is not a plain relative path inside the frame"},
        {{{"/a", "x"}}, "400 \"/a\" is not a plain relative path inside the frame"},
        {{{"a\\b", "x"}}, "400 \"a\\\\b\" is not a plain relative path inside the frame"},
        {{{"a//b", "x"}}, "400 \"a//b\" is not a plain relative path inside the frame"},
        {{{"a/", "x"}}, "400 \"a/\" is not a plain relative path inside the frame"},
        {{{".env", "x"}}, "400 \".env\" is not a plain relative path inside the frame"},
        {{{"x/.y", "x"}}, "400 \"x/.y\" is not a plain relative path inside the frame"},
        {{{"é.txt", "x"}}, "400 \"é.txt\" is not a plain relative path inside the frame"},
        {{{"a b", "x"}}, "400 \"a b\" is not a plain relative path inside the frame"},
        {{{"Data/x", "x"}}, "400 \"Data/x\" is the frame's own data, which a page never writes"},
        {{{"data", "x"}}, "400 \"data\" is the frame's own data, which a page never writes"},
        {{{"database/x", "x"}}, "204 "},
        {{{"a", "x"}, {"a/b", "y"}}, "400 \"a\" would be a file where another path here needs a folder"},
        {{{"A", "x"}, {"a/b", "y"}}, "400 \"A\" would be a file where another path here needs a folder"},
        {{{"a", nullptr}, {"a/b", "y"}}, "204 "},
        {{{"public", "x"}}, "400 \"public\" is a folder, not a file"},
        {{{"public/index.html/x", "x"}}, "400 \"public/index.html/x\" is inside a file, not a folder"},
        {{{"frame.json", nullptr}}, "400 a frame needs frame.json; it cannot be taken out"},
        {{{"Public/Index.html", nullptr}}, "400 a frame needs Public/Index.html; it cannot be taken out"},
        {{{"gone.txt", nullptr}}, "204 "},
        {{{"one", std::string(remix::k_write_total_max, 'x')}}, "204 "},
        {{{"one", std::string(remix::k_write_total_max, 'y')}, {"two", "z"}},
         "400 that is more than a page may write at once"},
        {{{"frame.json", "{"}}, ""},
    };
    for (const auto& c : cases) {
        const std::string got = put_files(c.files);
        // The manifest that does not parse is held only to its status, as its message is not fixed
        // here.
        if (c.answer.empty()) {
            EXPECT_EQ(got.substr(0, 4), "400 ") << got;
        } else {
            // The files are cut to 80 characters in the message, since some cases carry a text of
            // the full write limit.
            EXPECT_EQ(got, c.answer) << c.files.dump().substr(0, 80);
        }
    }
    // The refused set held new text for "one" beside "two". The old text still standing shows that
    // the total is checked before the first file is written.
    EXPECT_EQ(slurp(mine / "one"), std::string(remix::k_write_total_max, 'x')) << "a refused set wrote nothing";
    EXPECT_FALSE(fs::exists(mine / "two"));
    EXPECT_EQ(said(call("PUT", "/owner/api/frames/mine/files", R"({"files":{"x":1}})")),
              "422 the field `files` must be a map of paths to texts or null");
    EXPECT_EQ(said(call("PUT", "/owner/api/frames/mine/files", R"({"other":{}})")), "422 the body lacks the field `files`");

    const json wide = {{"frame.json", k_wide}};
    // An agent cannot widen a frame's permissions by rewriting its manifest: the rewrite is held
    // to consent just as a make is.
    const Response by_agent = call("PUT", "/owner/api/frames/mine/files", json{{"files", wide}}.dump(), &agent);
    EXPECT_EQ(by_agent.status, 409) << by_agent.body;
    EXPECT_EQ(put_files(wide), "204 ") << "the person's own rewrite checks no consent";
}

// Walks through the choice of icon by removing one candidate after another: the svg comes before
// the png, and a type is answered to match the file found.
TEST_F(OwnerMaking, TheIconIsServedWithItsTypeAndRunsNothing) {
    spill(mine / "frameicon.svg", "<svg><script>alert(1)</script></svg>");
    spill(mine / "frameicon.png", "png");
    const Response svg = call("GET", "/owner/api/frames/mine/icon");
    ASSERT_EQ(svg.status, 200);
    // The script is served unaltered, so keeping it from running rests on the policy header
    // checked below.
    EXPECT_EQ(svg.body, "<svg><script>alert(1)</script></svg>");
    EXPECT_EQ(header(svg.headers, "content-type"), "image/svg+xml");
    EXPECT_EQ(header(svg.headers, "content-security-policy"), std::string(k_icon_policy) + "; frame-ancestors 'self'");
    // Tells the browser to keep to the declared type and not guess another from the bytes.
    EXPECT_EQ(header(svg.headers, "x-content-type-options"), "nosniff");

    fs::remove(mine / "frameicon.svg");
    EXPECT_EQ(header(call("GET", "/owner/api/frames/mine/icon").headers, "content-type"), "image/png");
    fs::remove(mine / "frameicon.png");
    spill(temp() / "outside.svg", "<svg/>");
    // A link whose target lies outside the frame is not served. Its "not found" differs from the
    // answer for a frame that has no icon file, checked next.
    fs::create_symlink(temp() / "outside.svg", mine / "frameicon.svg");
    EXPECT_EQ(said(call("GET", "/owner/api/frames/mine/icon")), "404 not found");
    fs::remove(mine / "frameicon.svg");
    EXPECT_EQ(said(call("GET", "/owner/api/frames/mine/icon")), "404 this frame has no icon file");
    EXPECT_EQ(said(call("GET", "/owner/api/frames/nothing/icon")), "404 no such frame");

    // Journal's source is refused to a page, as the bounds test shows, but its icon is served like
    // that of a frame made here.
    spill(d->dir() / "frames" / "journal" / "frame.json", R"({"name":"Journal"})");
    spill(d->dir() / "frames" / "journal" / "frameicon.webp", "webp");
    const Response shipped = call("GET", "/owner/api/frames/journal/icon");
    EXPECT_EQ(shipped.status, 200) << "any frame of the library, a shipped one too";
    EXPECT_EQ(header(shipped.headers, "content-type"), "image/webp");
}

}  // namespace
}  // namespace tarnwick::web::owner_making_test
