// The manifest as far as the named keys read it: the keys a frame declares,
// the name rule and the rule that only a tandem frame's server half holds keys.

#include <gtest/gtest.h>

#include "frames/manifest.hpp"

namespace tarnwick::library {
namespace {

// A key name repeated inside keys keeps its last value, and the map puts ai before weather
// whatever the order in the text. The capitalised Tandem is accepted, and the unknown member other
// is ignored.
TEST(ManifestKeys, AreReadInNameOrderFromATandemFrame) {
    const auto m = Manifest::parse(
        R"({"name":"w","frame_type":"Tandem","permissions_backend":{"net":["api.example.com:443"],"keys":{"weather":"forecasts","ai":"words","weather":"later wins"},"other":1}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->frame_type, FrameType::tandem);
    EXPECT_EQ(m->permissions_backend.net, std::vector<std::string>{"api.example.com:443"});
    const std::map<std::string, std::string> want{{"ai", "words"}, {"weather", "later wins"}};
    EXPECT_EQ(m->permissions_backend.keys, want);

    const auto plain = Manifest::parse("{}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->frame_type, FrameType::static_page);
    EXPECT_TRUE(plain->permissions_backend.keys.empty());
}

// A single bad key refuses the manifest as a whole. The second case breaks both rules and gets the
// name message, so the name is looked at before the frame type. The last case has no frame_type
// and is refused as the default static page.
TEST(ManifestKeys, RefuseTheWholeManifest) {
    const struct {
        const char* text;
        std::string_view want;
    } cases[] = {
        {R"({"frame_type":"tandem","permissions_backend":{"keys":{"Bad":"x"}}})",
         "frame.json: keys: a key name is 1–32 of a-z, 0-9 and _"},
        {R"({"frame_type":"web","permissions_backend":{"keys":{"Bad":"x"}}})",
         "frame.json: keys: a key name is 1–32 of a-z, 0-9 and _"},
        {R"({"frame_type":"web","permissions_backend":{"keys":{"good":"x"}}})",
         "frame.json: keys: only a tandem frame's server half may hold a key — a page would show it to every "
         "visitor"},
        {R"({"permissions_backend":{"keys":{"good":"x"}}})",
         "frame.json: keys: only a tandem frame's server half may hold a key — a page would show it to every "
         "visitor"},
    };
    for (const auto& c : cases) {
        const auto m = Manifest::parse(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message, c.want);
    }
    // These fail in the reading itself, so only the common prefix is pinned and not the reader's
    // wording. A repeated frame_type is refused here, unlike a repeated name inside keys.
    for (const char* text : {"", "[]", R"({"frame_type":"tandem","frame_type":"tandem"})", R"({"frame_type":"TANDEM"})",
                             R"({"permissions_backend":{"keys":{"a":1}}})", R"({"permissions_backend":{"keys":[]}})",
                             R"({"permissions_backend":{"net":"host"}})", R"({"permissions_backend":7})"}) {
        const auto m = Manifest::parse(text);
        ASSERT_FALSE(m) << text;
        // Calling rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(m.error().message.rfind("frame.json: ", 0), 0u) << m.error().message;
    }
}

}  // namespace
}  // namespace tarnwick::library

// The whole manifest: defaults, accepted forms, the refusals in their order,
// the JSON view and the folder helpers.

#include <filesystem>

#include "frames/consent.hpp"
#include "temp_folder.hpp"
#include "util/blake3.hpp"

namespace tarnwick::library {
namespace {

namespace fs = std::filesystem;

// For texts that have to pass. A refused text marks the test as failed and yields the defaults, so
// the caller can go on without touching a missing value. The error is read only when the check
// fails, because the streamed part runs only then.
Manifest parsed(std::string_view text) {
    auto m = Manifest::parse(text);
    EXPECT_TRUE(m) << text << ": " << m.error().message;
    return m ? std::move(*m) : Manifest::defaults();
}

// The counterpart of parsed for texts that have to be refused. A text that passes gives an empty
// string, so the caller's comparison with a message fails as well.
std::string refusal(std::string_view text) {
    auto m = Manifest::parse(text);
    EXPECT_FALSE(m) << text << " passed";
    return m ? std::string() : m.error().message;
}

// Builds the expected hash independently of Manifest: the prefix b3: and the hex digits of the
// bytes.
std::string b3(std::string_view bytes) {
    return "b3:" + blake3_hex(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A missing frame.json is no error and gives the defaults without a hash. A file holding {} gives
// the same values but with a hash, which is how the two cases can be told apart.
TEST(Manifest, DefaultsWithAndWithoutAFile) {
    const testing::TempFolder folder;
    auto none = Manifest::load(folder.path());
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->frame_type, FrameType::static_page);
    EXPECT_EQ(none->entry, "index.html");
    EXPECT_EQ(manifest::default_entry(), "index.html");
    EXPECT_FALSE(none->kind);
    EXPECT_FALSE(none->hash);
    EXPECT_EQ(none->to_json().dump(), R"({"entry":"index.html","frame_type":"Static"})");

    testing::spill(folder.path() / "frame.json", "{}");
    auto empty = Manifest::load(folder.path());
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_TRUE(empty->hash);
    EXPECT_EQ(*empty->hash, b3("{}"));
    // Three characters of prefix and 64 hex digits for the 32 bytes of a BLAKE3 digest.
    EXPECT_EQ(empty->hash->size(), 67u);
    EXPECT_EQ(empty->to_json().dump(), R"({"entry":"index.html","frame_type":"Static","hash":")" + b3("{}") + "\"}");

    // The hash is of the bytes exactly as given, white space included.
    EXPECT_EQ(parsed(" {} ").hash, b3(" {} "));
}

TEST(Manifest, LoadReportsAReadFailure) {
    const testing::TempFolder folder;
    // A folder in the file's place exists but can't be read as text. It must be reported and not
    // be taken for a missing file, which would quietly give the defaults.
    fs::create_directory(folder.path() / "frame.json");
    auto m = Manifest::load(folder.path());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "frame.json: Is a directory");

    // An empty file is not the same as no file: its text is not a JSON object, so loading fails.
    testing::spill(folder.path() / "other" / "frame.json", "");
    auto empty = Manifest::load(folder.path() / "other");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("frame.json: ")) << empty.error().message;
}

TEST(Manifest, ReadsEveryKeyAndShowsItInByteOrder) {
    const std::string text = R"({
        "kind": "conjure", "name": "Cauldron", "description": "makes frames", "frame_type": "tandem",
        "opens": ["md"], "opens_folders": ["deck"], "data": "write", "writes": ["x"], "tags": ["t"],
        "app_version_min": "1.1", "created_at": "c", "modified_at": "m", "multihost": true,
        "licensed_under_cc0": true, "attribution_log": [{"from": "a"}, 7], "default_width_px": 640.4,
        "default_height_px": 480, "min_width_px": -3, "min_height_px": null, "icon": "ph:acorn", "color": "c3",
        "entry": "app/main.html", "permissions_frontend": ["camera", "fullscreen"],
        "permissions_backend": {"net": ["localhost:3000"], "keys": {"weather": "forecasts"}, "extra": 1},
        "permissions_media": ["https://media.example:8443"], "forked_from": "f", "catalog_source": "s",
        "catalog_item_id": "i", "catalog_version": "v", "installed_hash": "h", "modified_by_user": true,
        "unknown_key": {"ignored": [1, 2]}
    })";
    const Manifest m = parsed(text);
    EXPECT_EQ(m.kind, Presents::conjure);
    EXPECT_EQ(m.data, DataGrant::write);
    EXPECT_EQ(m.default_width_px, 640u);
    EXPECT_EQ(m.min_width_px, 0u);
    EXPECT_FALSE(m.min_height_px);
    EXPECT_EQ(m.permissions_frontend, (std::vector{FrontendPermission::camera, FrontendPermission::fullscreen}));
    const json want = json::parse(R"({
        "app_version_min": "1.1", "attribution_log": [{"from": "a"}, 7], "catalog_item_id": "i",
        "catalog_source": "s", "catalog_version": "v", "color": "c3", "created_at": "c", "data": "write",
        "default_height_px": 480, "default_width_px": 640, "description": "makes frames",
        "entry": "app/main.html", "forked_from": "f", "frame_type": "Tandem", "icon": "ph:acorn",
        "installed_hash": "h", "kind": "conjure", "licensed_under_cc0": true, "min_width_px": 0,
        "modified_at": "m", "modified_by_user": true, "multihost": true, "name": "Cauldron",
        "opens": ["md"], "opens_folders": ["deck"],
        "permissions_backend": {"keys": {"weather": "forecasts"}, "net": ["localhost:3000"]},
        "permissions_frontend": ["camera", "fullscreen"], "permissions_media": ["https://media.example:8443"],
        "tags": ["t"], "writes": ["x"]})");
    // The hash depends on the exact text above, white space included, so it is checked by itself
    // and then taken out before the rest is compared. The comparison by value does not look at how
    // the keys are ordered in the output.
    json view = m.to_json();
    EXPECT_EQ(view["hash"], b3(text));
    view.erase("hash");
    EXPECT_EQ(view, want);
    // Written in byte order of the keys.
    EXPECT_TRUE(m.to_json().dump().starts_with(R"({"app_version_min":"1.1","attribution_log":)"));
}

// Null, false, "none" and empty lists leave no trace in the view. Some empty values do stay: a
// forked_from of "" and a minimum height of 0 are kept because they were set, while an empty name
// is dropped.
TEST(Manifest, ViewLeavesOutWhatIsEmptyOrDefault) {
    const struct {
        const char* text;
        const char* view;  // without the hash
    } cases[] = {
        {R"({"name":"","kind":null,"data":"none","multihost":false,"opens":[],"catalog_source":null})",
         R"({"entry":"index.html","frame_type":"Static"})"},
        {R"({"frame_type":"Tandem","permissions_backend":{"keys":{"ai":"words"}}})",
         R"({"entry":"index.html","frame_type":"Tandem","permissions_backend":{"keys":{"ai":"words"}}})"},
        {R"({"permissions_backend":{"net":["a.example"],"keys":{}}})",
         R"({"entry":"index.html","frame_type":"Static","permissions_backend":{"net":["a.example"]}})"},
        {R"({"permissions":{"net":["old.example"]},"kind":"gallery","data":"read"})",
         R"({"data":"read","entry":"index.html","frame_type":"Static","permissions_backend":{"net":["old.example"]}})"},
        {R"({"forked_from":"","min_height_px":0})",
         R"({"entry":"index.html","forked_from":"","frame_type":"Static","min_height_px":0})"},
    };
    for (const auto& c : cases) {
        json view = parsed(c.text).to_json();
        // Only the presence of the hash is checked here, since its value differs with each text.
        EXPECT_TRUE(view.contains("hash")) << c.text;
        view.erase("hash");
        EXPECT_EQ(view.dump(), c.view) << c.text;
    }
}

// Both enumerations are read from strings but differ in strictness. A frame_type must be one of
// the accepted spellings, while an unknown kind such as gallery, or Space with a capital, simply
// reads as no kind.
TEST(Manifest, FrameTypeAndKindForms) {
    const struct {
        const char* text;
        FrameType type;
    } types[] = {
        {R"({"frame_type":"static"})", FrameType::static_page}, {R"({"frame_type":"Static"})", FrameType::static_page},
        {R"({"frame_type":"web"})", FrameType::web},            {R"({"frame_type":"Web"})", FrameType::web},
        {R"({"frame_type":"tandem"})", FrameType::tandem},      {R"({"frame_type":"Tandem"})", FrameType::tandem},
    };
    for (const auto& c : types) {
        const Manifest m = parsed(c.text);
        EXPECT_EQ(m.frame_type, c.type) << c.text;
        // The view writes the capitalised form whichever spelling was read.
        EXPECT_EQ(m.to_json()["frame_type"], to_string(c.type)) << c.text;
    }
    EXPECT_EQ(parsed(R"({"frame_type":"tandem"})").to_json()["frame_type"], "Tandem");

    const struct {
        const char* text;
        std::optional<Presents> kind;
    } kinds[] = {
        {R"({"kind":"space"})", Presents::space}, {R"({"kind":"home"})", Presents::home},
        {R"({"kind":"admin"})", Presents::admin}, {R"({"kind":"conjure"})", Presents::conjure},
        {R"({"kind":"chat"})", Presents::chat},   {R"({"kind":"gallery"})", std::nullopt},
        {R"({"kind":null})", std::nullopt},       {R"({"kind":"Space"})", std::nullopt},
    };
    for (const auto& c : kinds) EXPECT_EQ(parsed(c.text).kind, c.kind) << c.text;

    // Leniency about kind covers strings and null only, so a number, a boolean, a list or an
    // object is still refused. For data and frame_type even null is an error.
    for (const char* text : {R"({"frame_type":"TANDEM"})", R"({"frame_type":""})", R"({"frame_type":null})",
                             R"({"frame_type":3})", R"({"kind":3})", R"({"kind":true})", R"({"kind":[]})",
                             R"({"kind":{}})", R"({"data":"all"})", R"({"data":null})",
                             R"({"permissions_frontend":["geolocation"]})", R"({"permissions_frontend":"camera"})"}) {
        const std::string message = refusal(text);
        EXPECT_TRUE(message.starts_with("frame.json: ")) << text << ": " << message;
    }
    // An unknown value names the spellings that are taken.
    EXPECT_NE(refusal(R"({"frame_type":"TANDEM"})").find("Tandem"), std::string::npos);
}

// Sizes are rounded and then held within 32 bits, so odd numbers never refuse a manifest. Halves
// go up: 0.5 gives 1 and 2.5 gives 3. Negative values give 0, and 4294967296, one past the largest
// value, gives 4294967295.
TEST(Manifest, LenientSizes) {
    const struct {
        const char* value;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"null", std::nullopt}, {"0", 0u},        {"-5", 0u},       {"-0.0", 0u},
        {"0.4", 0u},            {"0.5", 1u},      {"2.5", 3u},      {"2.49", 2u},
        {"480", 480u},          {"4294967294.6", 4294967295u},      {"4294967296", 4294967295u},
        {"1e20", 4294967295u},  {"1.7e308", 4294967295u},           {"-1.7e308", 0u},
        {"18446744073709551616", 4294967295u},
    };
    for (const auto& c : cases) {
        // The same rule must hold for all four size keys, so each value is tried under each of
        // them.
        for (const char* key : {"default_width_px", "default_height_px", "min_width_px", "min_height_px"}) {
            const std::string text = std::string("{\"") + key + "\":" + c.value + "}";
            auto m = Manifest::parse(text);
            ASSERT_TRUE(m) << text << ": " << m.error().message;
            // Picks the member that belongs to the key under test. It is a reference into m, which
            // lives until the end of this round of the loop.
            const auto& got = std::string_view(key) == "default_width_px"    ? m->default_width_px
                              : std::string_view(key) == "default_height_px" ? m->default_height_px
                              : std::string_view(key) == "min_width_px"      ? m->min_width_px
                                                                             : m->min_height_px;
            EXPECT_EQ(got, c.want) << text;
        }
    }
    // A number past what a double holds is the reader's own error.
    for (const char* value : {"\"3\"", "true", "[3]", "{}", "1e400", "-1e400"}) {
        const std::string message = refusal(std::string(R"({"min_width_px":)") + value + "}");
        EXPECT_TRUE(message.starts_with("frame.json: ")) << message;
    }
}

// The older permissions object is turned into the newer fields on reading and does not appear in
// the view again.
TEST(Manifest, FoldsTheOlderPermissions) {
    const Manifest old = parsed(R"({"permissions":{"net":["localhost:3000"],"camera":true}})");
    EXPECT_EQ(old.permissions_backend.net, std::vector<std::string>{"localhost:3000"});
    EXPECT_EQ(old.permissions_frontend, std::vector{FrontendPermission::camera});
    EXPECT_FALSE(old.to_json().contains("permissions"));

    // The two halves fold differently. The newer net list replaces the older one outright, so
    // localhost:3000 is gone. The flags are merged instead: camera, present in both, is listed
    // once, and microphone is added after it.
    const Manifest both = parsed(
        R"({"permissions":{"net":["localhost:3000"],"camera":true,"microphone":true,"x":1},)"
        R"("permissions_backend":{"net":["api.example"]},"permissions_frontend":["camera"]})");
    EXPECT_EQ(both.permissions_backend.net, std::vector<std::string>{"api.example"});
    EXPECT_EQ(both.permissions_frontend, (std::vector{FrontendPermission::camera, FrontendPermission::microphone}));

    // The folded older list is checked like any other.
    EXPECT_EQ(refusal(R"({"permissions":{"net":["https://x"]}})"),
              R"(frame.json: net entry "https://x" is not a bare host[:port])");
    // Unknown members of the older object are ignored, but the known ones still need the right
    // type.
    for (const char* text : {R"({"permissions":[]})", R"({"permissions":{"camera":"yes"}})",
                             R"({"permissions":{"net":"x"}})"})
        EXPECT_TRUE(refusal(text).starts_with("frame.json: ")) << text;
}

TEST(Manifest, EntryStaysInsideTheFolder) {
    for (const char* entry : {"index.html", "app/main.html", "a.b/c..d.html"})
        EXPECT_EQ(parsed(std::string(R"({"entry":")") + entry + "\"}").entry, entry);
    // The doubled backslash in the last entry reaches the JSON reader as an escape, so the decoded
    // entry holds a NUL.
    for (const char* entry : {"/index.html", "../x.html", "a/../b.html", "./index.html", "a//b.html", "a/", "", ".",
                              "a/.", "..", "a\\u0000b"}) {
        EXPECT_EQ(refusal(std::string(R"({"entry":")") + entry + "\"}"),
                  "frame.json: entry must be a relative path inside the folder")
            << entry;
    }
}

TEST(Manifest, NetAndMediaEntries) {
    // A star by itself, a bracketed IPv6 address with a port and an empty list are all accepted.
    for (const char* net : {R"(["*"])", R"(["[::1]:8080","localhost:3000"])", R"(["a-b.example.org"])", "[]"})
        EXPECT_TRUE(Manifest::parse(std::string(R"({"permissions_backend":{"net":)") + net + "}}")) << net;
    const struct {
        const char* net;
        std::string want;
    } refused[] = {
        {R"(["*","localhost"])",
         "frame.json: net: [\"*\"] is the whole network and stands alone — name hosts, or only \"*\""},
        {R"(["localhost","*"])",
         "frame.json: net: [\"*\"] is the whole network and stands alone — name hosts, or only \"*\""},
        {R"(["*","*"])", "frame.json: net: [\"*\"] is the whole network and stands alone — name hosts, or only \"*\""},
        {R"(["https://localhost"])", R"(frame.json: net entry "https://localhost" is not a bare host[:port])"},
        {R"(["localhost/v1"])", R"(frame.json: net entry "localhost/v1" is not a bare host[:port])"},
        {R"([""])", R"(frame.json: net entry "" is not a bare host[:port])"},
        {R"(["bücher.example"])", R"(frame.json: net entry "bücher.example" is not a bare host[:port])"},
        {R"(["ok.example","a\"b\\c\n"])", R"(frame.json: net entry "a\"b\\c\n" is not a bare host[:port])"},
        {R"(["x\u0001"])", R"(frame.json: net entry "x\u{1}" is not a bare host[:port])"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(refusal(std::string(R"({"permissions_backend":{"net":)") + c.net + "}}"), c.want) << c.net;

    EXPECT_TRUE(Manifest::parse(R"({"permissions_media":["https://localhost:8443","https://[::1]"]})"));
    // An origin is a scheme, a host and perhaps a port, so a lone slash at the end is already too
    // much.
    for (const char* origin : {"https://localhost/", "http://localhost", "https://", "https://a/b", "https://a b"}) {
        EXPECT_EQ(refusal(std::string(R"({"permissions_media":[")") + origin + "\"]}"),
                  std::string("frame.json: permissions_media entry \"") + origin +
                      "\" is not an https://host[:port] origin")
            << origin;
    }
}

// Both rules are applied to one key before the next is looked at, and keys come in byte order.
// Which message appears therefore depends on the first key that breaks either rule.
TEST(Manifest, KeysOnlyOnATandemFrame) {
    const std::string name_rule = "frame.json: keys: a key name is 1–32 of a-z, 0-9 and _";
    const std::string tandem_only =
        "frame.json: keys: only a tandem frame's server half may hold a key — a page would show it to every visitor";
    // The texts are strings here because one of them is put together at run time.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"frame_type":"static","permissions_backend":{"keys":{"Bad-Name":"x"}}})", name_rule},
        {R"({"frame_type":"static","permissions_backend":{"keys":{"weather":"x"}}})", tandem_only},
        {R"({"frame_type":"tandem","permissions_backend":{"keys":{")" + std::string(33, 'k') + R"(":"x"}}})",
         name_rule},
        {R"({"frame_type":"tandem","permissions_backend":{"keys":{"":"x"}}})", name_rule},
        // Names are taken in byte order: "Z" comes before "a".
        {R"({"frame_type":"web","permissions_backend":{"keys":{"ok":"x","Z":"y"}}})", name_rule},
        {R"({"frame_type":"web","permissions_backend":{"keys":{"ok":"x","zz-":"y"}}})", tandem_only},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
    // A name of 32 characters is the longest that passes, and the case with 33 above is the
    // shortest that is too long.
    const std::string longest = std::string(32, 'k');
    EXPECT_TRUE(
        Manifest::parse(R"({"frame_type":"tandem","permissions_backend":{"keys":{")" + longest + R"(":"x"}}})"));
}

// Compares a required version with this program's 1.1.8. A blank minimum asks for nothing. Parts
// that are missing or too large count as 0, so 1..8 is read as 1.0.8 and passes.
TEST(Manifest, Versions) {
    const struct {
        const char* minimum;
        bool supported;
    } cases[] = {
        {"", true},          {"  ", true},        {"1.1", true},      {"1.1.8", true},    {"1.0.99", true},
        {"0", true},         {"x.y", true},       {"1.1.8.0", false}, {"1.1.8.1", false}, {"1.2", false},
        {"1.2.0", false},    {"2", false},        {"1.1.8-beta", false}, {"1.1.8+b", false},
        {"1.1.99999999999", true},  // a piece too large counts as 0
        {"1..8", true},      {" 1.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest::app_supports(c.minimum), c.supported) << '"' << c.minimum << '"';
    EXPECT_TRUE(Manifest::parse(R"({"app_version_min":"  "})"));
    EXPECT_EQ(refusal(R"({"app_version_min":"1.2.0"})"), "frame.json: this frame needs Tarnwick 1.2.0 and this is 1.1.8");
}

// Each text breaks several rules, and the message shows which check runs first. Together they fix
// the order: entry, required version, lone star, form of the net entries, media origins, keys.
// Moving a check changes which message a frame with several mistakes gets.
TEST(Manifest, RefusalsComeInTheirOrder) {
    const struct {
        const char* text;
        const char* starts;
    } cases[] = {
        {R"({"entry":"../x","app_version_min":"9","permissions_backend":{"net":["a/b"]}})", "frame.json: entry"},
        {R"({"app_version_min":"9","permissions_backend":{"net":["*","a"]}})", "frame.json: this frame needs"},
        {R"({"permissions_backend":{"net":["*","a/b"]}})", "frame.json: net: [\"*\"]"},
        {R"({"permissions_backend":{"net":["a/b"],"keys":{"Bad":"x"}},"permissions_media":["x"]})",
         "frame.json: net entry"},
        {R"({"permissions_backend":{"keys":{"Bad":"x"}},"permissions_media":["x"]})",
         "frame.json: permissions_media entry"},
        // A type error of step 1 comes before every check.
        {R"({"entry":"../x","tags":[1]})", "frame.json: invalid type for `tags`"},
    };
    for (const auto& c : cases) {
        const std::string message = refusal(c.text);
        EXPECT_TRUE(message.starts_with(c.starts)) << c.text << ": " << message;
    }
}

// Each text must end in an ordinary refusal, neither a crash nor a partly read manifest. They
// cover broken JSON, repeated members, wrong types and stray NULs.
TEST(Manifest, HostileText) {
    // Builds 5000 nested lists. The reader has to stop at a depth limit, since following each
    // level by recursion could use up the stack.
    std::string deep = R"({"attribution_log":)";
    for (int i = 0; i < 5000; ++i) deep += '[';
    for (int i = 0; i < 5000; ++i) deep += ']';
    deep += '}';
    std::string nul = R"({"name":"a"})";
    // Position 5 lies between the m and the e of name, so the raw NUL ends up inside the key.
    nul.insert(5, 1, '\0');
    const std::string cases[] = {
        "",
        "   ",
        "null",
        "[]",
        "\"text\"",
        R"({"name":"a","name":"b"})",
        R"({"permissions_backend":{"net":[],"net":[]}})",
        nul,
        std::string(R"({"name":"a"})") + '\0' + "junk",
        deep,
        R"({"name":1})",
        R"({"name":null})",
        R"({"opens":"md"})",
        R"({"opens":[null]})",
        R"({"multihost":"true"})",
        R"({"multihost":1})",
        R"({"attribution_log":{}})",
        R"({"entry":7})",
        R"({"permissions_backend":[]})",
        R"({"permissions_backend":{"keys":{"a":1}}})",
        R"({"permissions_backend":{"keys":[]}})",
        R"({"forked_from":3})",
        R"({"name":"a")",
        R"({"name":"\ud800"})",
    };
    // The texts are held as std::string so that those with a NUL arrive at full length. Cut at the
    // NUL, the one ending in junk would be a valid manifest and pass.
    for (const auto& text : cases) {
        const std::string message = refusal(text);
        EXPECT_TRUE(message.starts_with("frame.json: ")) << message;
    }
    // Deep but within the reader's bound, kept as written.
    std::string nested = R"({"attribution_log":[)";
    for (int i = 0; i < 100; ++i) nested += '[';
    for (int i = 0; i < 100; ++i) nested += ']';
    nested += "]}";
    // The hundred nested lists are a single element of the log, hence a size of 1.
    EXPECT_EQ(parsed(nested).attribution_log.size(), 1u);
    // An escaped NUL is valid in JSON and is kept, unlike the raw one above. The length 3 stops
    // the expected string from ending at it.
    EXPECT_EQ(parsed(R"({"name":"a\u0000b"})").name, std::string("a\0b", 3));
}

// Passing the checks of parse does not settle where a frame may be held, and check_held decides
// that separately. The flag tells a home from a space. Admin frames are refused in both; conjure,
// home and chat frames are refused only in a space.
TEST(Manifest, WhereItMayBeHeld) {
    const std::string admin = "the control room is Tarnwick's own and is kept in no space";
    const std::string web = "a web frame runs in the browser tab that hosts it, not on a daemon";
    const struct {
        const char* text;
        bool home;
        std::string want;  // "" when it may be kept
    } cases[] = {
        {R"({"kind":"admin"})", true, admin},
        {R"({"kind":"admin"})", false, admin},
        {R"({"kind":"conjure"})", false, "a conjure frame is kept in your own frames or in your home, not in a space"},
        {R"({"kind":"conjure"})", true, ""},
        {R"({"kind":"home"})", false, "a home frame is kept in your own frames or in your home, not in a space"},
        {R"({"kind":"chat"})", false, "a chat frame is kept in your own frames or in your home, not in a space"},
        {R"({"kind":"chat","frame_type":"web"})", true, web},
        {R"({"kind":"space","frame_type":"web"})", false, web},
        {R"({"kind":"space"})", false, ""},
        {R"({"frame_type":"tandem"})", false, ""},
        {"{}", true, ""},
    };
    for (const auto& c : cases) {
        const auto held = parsed(c.text).check_held(c.home);
        // Success is turned into an empty string, so allowed and refused cases fit one comparison.
        EXPECT_EQ(held ? std::string() : held.error().message, c.want) << c.text << " home " << c.home;
    }
}

// The net and frontend lists keep the order of the manifest, while key names come out sorted and
// without their descriptions. The older camera flag adds no second entry, because parsing has
// already merged it.
TEST(Manifest, AccessIsTheRequest) {
    // The manifest is a temporary that is gone after this statement, so the returned value must
    // hold its own strings.
    const manifest::Access a = parsed(
        R"({"frame_type":"tandem","data":"read","permissions_backend":{"net":["b.example","a.example"],)"
        R"("keys":{"weather":"w","ai":"a"}},"permissions_frontend":["microphone","camera"],)"
        R"("permissions_media":["https://m.example"],"permissions":{"camera":true}})")
                                   .access();
    EXPECT_EQ(a.data, DataGrant::read);
    EXPECT_EQ(a.net, (std::vector<std::string>{"b.example", "a.example"}));
    EXPECT_EQ(a.keys, (std::vector<std::string>{"ai", "weather"}));
    EXPECT_EQ(a.frontend, (std::vector{FrontendPermission::microphone, FrontendPermission::camera}));
    EXPECT_EQ(a.media, std::vector<std::string>{"https://m.example"});
}

class FrameFolder : public testing::TempFolderTest {};

// A glyph name must match exactly, with no change of case, no trimming and no selector suffix.
// Files are then added one at a time to show which picture takes precedence.
TEST_F(FrameFolder, IconsAndGlyphs) {
    EXPECT_TRUE(manifest::is_glyph("acorn"));
    EXPECT_TRUE(manifest::is_glyph("address-book-tabs"));
    EXPECT_TRUE(manifest::is_glyph("youtube-logo"));  // the stylesheet's last
    EXPECT_FALSE(manifest::is_glyph("youtube-logo:before"));
    EXPECT_FALSE(manifest::is_glyph("Acorn"));
    EXPECT_FALSE(manifest::is_glyph(""));
    EXPECT_FALSE(manifest::is_glyph("light"));

    const struct {
        const char* icon;
        const char* want;
    } cases[] = {
        {"ph:acorn", "ph:acorn"}, {"ph:", ""}, {"ph:no-such-glyph", ""}, {"acorn", ""}, {"PH:acorn", ""},
        {"ph:acorn ", ""},        {"", ""},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.icon = c.icon;
        EXPECT_EQ(manifest::icon_of(temp(), m), c.want) << c.icon;
    }
    Manifest glyph;
    glyph.icon = "ph:acorn";
    EXPECT_FALSE(manifest::icon_file(temp()));
    fs::create_directory(temp() / "frameicon.svg");  // a folder is no picture
    EXPECT_FALSE(manifest::icon_file(temp()));
    // The files are added from the lowest rank upwards, so each new one has to displace the last:
    // webp, then png, then svg.
    spill(temp() / "frameicon.webp", "w");
    EXPECT_EQ(manifest::icon_file(temp()), "frameicon.webp");
    spill(temp() / "frameicon.png", "p");
    EXPECT_EQ(manifest::icon_file(temp()), "frameicon.png");
    // The folder must go first, because a file can't be written under a name that a folder holds.
    fs::remove(temp() / "frameicon.svg");
    spill(temp() / "frameicon.svg", "s");
    EXPECT_EQ(manifest::icon_file(temp()), "frameicon.svg");
    // A picture in the folder wins over a valid glyph in the manifest.
    EXPECT_EQ(manifest::icon_of(temp(), glyph), "file");
}

// These helpers answer without a checked manifest. The first calls run before the frame folder
// exists and must give plain defaults: an empty text, the folder itself as served root, and no
// code.
TEST_F(FrameFolder, LooseReadersNeverFail) {
    const fs::path frame = temp() / "frame";
    EXPECT_EQ(manifest::declared(frame, "modified_at"), "");
    EXPECT_EQ(manifest::served_root(frame), frame);
    EXPECT_FALSE(manifest::has_code(frame));
    Manifest cc0;
    cc0.licensed_under_cc0 = true;
    // A licence file is asked for only when the manifest sets the CC0 flag, so the defaults in the
    // next line miss nothing.
    EXPECT_TRUE(manifest::license_missing(frame, cc0));
    EXPECT_FALSE(manifest::license_missing(frame, Manifest::defaults()));

    // Loose: no checks, a repeated key keeps its last value.
    spill(frame / "frame.json", R"({"modified_at":"m1","modified_at":"m2","entry":"../x","catalog_source":3})");
    EXPECT_EQ(manifest::declared(frame, "modified_at"), "m2");
    EXPECT_EQ(manifest::declared(frame, "catalog_source"), "");
    EXPECT_EQ(manifest::declared(frame, "catalog_item_id"), "");
    spill(frame / "frame.json", "not json");
    EXPECT_EQ(manifest::declared(frame, "modified_at"), "");
    // Valid JSON that is no object is treated like text that can't be read at all.
    spill(frame / "frame.json", R"(["modified_at"])");
    EXPECT_EQ(manifest::declared(frame, "modified_at"), "");

    // Only a folder named public moves the served root. With a file of that name the frame's own
    // folder is still served.
    spill(frame / "public", "a file named public");
    EXPECT_EQ(manifest::served_root(frame), frame);
    fs::remove(frame / "public");
    fs::create_directory(frame / "public");
    EXPECT_EQ(manifest::served_root(frame), frame / "public");

    // The link leads nowhere, so a check that followed it would find nothing. The entry's presence
    // by name is what counts as code.
    fs::create_symlink(temp() / "nowhere", frame / "frame.ts");  // dangling, yet an entry
    EXPECT_TRUE(manifest::has_code(frame));
    // A folder under this name is enough to end the complaint, as the check goes by the name and
    // not by the content.
    fs::create_directory(frame / "LICENSE.txt");
    EXPECT_FALSE(manifest::license_missing(frame, cc0));
}

}  // namespace
}  // namespace tarnwick::library
