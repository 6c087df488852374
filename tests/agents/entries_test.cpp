/*
 * Checks how a server entry is put into and taken out of the configuration files of agent clients,
 * in JSON and in TOML. The first tests work on text alone: toml_in and json_in pass a file's
 * content through merged and compare the result, or the start of the refusal, with a table of
 * cases. The Files tests then run install, has_server and clients_view against real files under a
 * temporary HOME. Two rules run through them all: repeating an edit changes nothing, and a refused
 * edit leaves the file as it was.
 */
#include "agents/entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agents/clients.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"

namespace tarnwick::agents::entries_test {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The entry both forms are tested with. Its keys stand in alphabetical order, which is also the
// order the expected JSON and TOML texts have.
const json k_entry = {{"args", json::array({"mcp"})},
                      {"command", "/opt/t/tarnwick"},
                      {"env", {{"TARNWICK1_AGENT", "chatgpt"}, {"TARNWICK1_PROFILE", "did:dht:me"}}}};

// The same entry as k_entry, as the TOML edit is expected to write it. The environment is an
// inline table, so the whole entry sits under one header with no sub-table.
const std::string k_entry_toml =
    "[mcp_servers.tarnwick]\n"
    "args = [\"mcp\"]\n"
    "command = \"/opt/t/tarnwick\"\n"
    "env = { TARNWICK1_AGENT = \"chatgpt\", TARNWICK1_PROFILE = \"did:dht:me\" }\n";

// Merges into a TOML text, where a text of nullopt stands for a missing file. With install false
// the entry passed is nullopt, which asks merged to remove the server instead.
Result<std::string> toml_in(const std::optional<std::string>& text, bool install = true,
                            std::string_view server = "tarnwick") {
    return merged(Form::toml, text, "cfg.toml", "mcp_servers", server,
                  install ? std::optional<json>(k_entry) : std::nullopt);
}

// The JSON counterpart of toml_in. The key of the servers table is spelled mcpServers here and
// mcp_servers there.
Result<std::string> json_in(const std::optional<std::string>& text, bool install = true) {
    return merged(Form::json, text, "cfg.json", "mcpServers", "tarnwick",
                  install ? std::optional<json>(k_entry) : std::nullopt);
}

TEST(Names, TheAgentNameRule) {
    // The longest name allowed: 32 letters pass, and the case with one more is refused.
    const std::string at_limit(32, 'a');
    // The name with a NUL byte is built with its length, 5, since a plain literal would stop at
    // the NUL and test the valid name "nul" instead.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"claude-code", true}, {"a_b-9", true},       {at_limit, true},        {at_limit + "a", false},
        {"", false},           {"Claude", false},     {"claude.code", false},  {"two words", false},
        {"tab\there", false},  {std::string("nul\0x", 5), false},     {"\xc3\xa9t\xc3\xa9", false}, {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_name_ok(c.name), c.ok) << c.name;
    // A known client has a display label; another name, even an empty one, is its own label.
    EXPECT_EQ(label_of("cursor"), "Cursor");
    EXPECT_EQ(label_of("my-bot"), "my-bot");
    EXPECT_EQ(label_of(""), "");
    // The default profile uses the bare server name and others add theirs after a hyphen, so the
    // entries of several profiles can share one file.
    EXPECT_EQ(server_name("default"), "tarnwick");
    EXPECT_EQ(server_name("work"), "tarnwick-work");
}

// The JSON edit writes the whole document anew, with sorted keys and an indent of two, so other
// servers and settings keep their values but not their layout. Removing from a missing file still
// gives a document with an empty mcpServers, while an empty file is refused, as empty text is not
// JSON.
TEST(JsonEdit, TheCasesOfAFile) {
    const struct {
        const char* what;
        // A missing file is nullopt, which differs from an empty one: the first gets a new
        // document, the second a refusal.
        std::optional<std::string> text;
        bool install;
        std::string want;  // the text written, or the start of the refusal
        bool refused;
    } cases[] = {
        {"missing file", std::nullopt, true, json{{"mcpServers", {{"tarnwick", k_entry}}}}.dump(2), false},
        {"others kept, keys sorted",
         R"({"z": 1, "mcpServers": {"other": {"command": "x"}, "tarnwick": {"old": true}}, "a": [1, {"y": 2, "b": 3}]})",
         true,
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": 3,\n      \"y\": 2\n    }\n  ],\n  \"mcpServers\": {\n"
         "    \"other\": {\n      \"command\": \"x\"\n    },\n    \"tarnwick\": {\n      \"args\": [\n        \"mcp\"\n"
         "      ],\n      \"command\": \"/opt/t/tarnwick\",\n      \"env\": {\n        \"TARNWICK1_AGENT\": \"chatgpt\",\n"
         "        \"TARNWICK1_PROFILE\": \"did:dht:me\"\n      }\n    }\n  },\n  \"z\": 1\n}",
         false},
        {"remove, others kept", R"({"mcpServers": {"other": 1, "tarnwick": 2}})", false,
         "{\n  \"mcpServers\": {\n    \"other\": 1\n  }\n}", false},
        {"remove from a missing file", std::nullopt, false, "{\n  \"mcpServers\": {}\n}", false},
        {"remove what is not there", "{}", false, "{\n  \"mcpServers\": {}\n}", false},
        {"empty file", "", true, "cfg.json is not JSON (", true},
        {"not JSON", "{\"mcpServers\": ", true, "cfg.json is not JSON (", true},
        {"NUL byte", std::string("{\"a\": 1}\0{}", 11), true, "cfg.json is not JSON (a NUL byte in the text)", true},
        {"nested deep", std::string(300, '[') + std::string(300, ']'), true, "cfg.json is not JSON (nested too deeply)",
         true},
        {"a list at the root", "[1]", true, "cfg.json is not a JSON object — not touching it", true},
        {"servers a list", R"({"mcpServers": []})", true, "mcpServers in cfg.json is not a table — not touching it",
         true},
        {"servers a text", R"({"mcpServers": "x"})", false, "mcpServers in cfg.json is not a table — not touching it",
         true},
        {"servers null", R"({"mcpServers": null})", true, "mcpServers in cfg.json is not a table — not touching it",
         true},
    };
    for (const auto& c : cases) {
        const auto out = json_in(c.text, c.install);
        if (c.refused) {
            ASSERT_FALSE(out) << c.what;
            // Only the start is compared, because some messages go on with details in the brackets
            // that the table leaves open.
            EXPECT_TRUE(out.error().message.starts_with(c.want)) << c.what << ": " << out.error().message;
            EXPECT_TRUE(out.error().message.ends_with("— not touching it")) << c.what;
            continue;
        }
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        EXPECT_EQ(*out, c.want) << c.what;
        // The output is fed back in with the same edit. A refusal there becomes "?", which cannot
        // equal the text, so it fails the check too.
        EXPECT_EQ(json_in(*out, c.install).value_or("?"), *out) << c.what << ": a second edit changes nothing";
    }
}

// Unlike JSON, the TOML edit keeps the rest of the text byte for byte, comments and spacing
// included. An old entry is cut out in whatever form it has (section with sub-table, inline key,
// dotted keys, quoted key) and the new section goes at the end after one blank line: "a = 1"
// without a newline becomes "a = 1", a blank line, then the section. A removal takes only the
// entry's own lines, so a blank line before it stays.
TEST(TomlEdit, TheCasesOfAFile) {
    const struct {
        const char* what;
        std::optional<std::string> text;
        bool install;
        std::string want;
    } cases[] = {
        {"missing file: the section alone, no header of the servers", std::nullopt, true, k_entry_toml},
        {"empty file", "", true, k_entry_toml},
        {"comments and other servers stay",
         "# my settings\nmodel = \"o3\" # inline\n\n[mcp_servers.other]\ncommand = \"x\"\n",
         true,
         "# my settings\nmodel = \"o3\" # inline\n\n[mcp_servers.other]\ncommand = \"x\"\n\n" + k_entry_toml},
        {"an earlier section with its sub-table is replaced",
         "[mcp_servers.tarnwick]\ncommand = \"old\"\n# kept\n[mcp_servers.tarnwick.env]\nA = \"1\"\n\n[profile]\n"
         "x = 1\n",
         true, "# kept\n\n[profile]\nx = 1\n\n" + k_entry_toml},
        {"a key inside the servers table",
         "[mcp_servers]\nother = { command = \"y\" }\ntarnwick = { command = \"old\", args = [\"a\"] }\n",
         true, "[mcp_servers]\nother = { command = \"y\" }\n\n" + k_entry_toml},
        {"dotted keys at the root, a list over lines",
         "mcp_servers.tarnwick.command = \"old\"\nmcp_servers.tarnwick.args = [\n  \"a\", # c\n  \"]\",\n]\n\n[x]\n",
         true, "\n[x]\n\n" + k_entry_toml},
        {"a quoted key", "[mcp_servers.\"tarnwick\"]\ncommand = '''\nold\n'''\n", true, k_entry_toml},
        {"no newline at the end", "a = 1", true, "a = 1\n\n" + k_entry_toml},
        {"not ASCII after a line-ending backslash", "a = \"\"\"x\\\n  \xc3\xa9\"\"\"\n", true,
         "a = \"\"\"x\\\n  \xc3\xa9\"\"\"\n\n" + k_entry_toml},
        {"not ASCII in strings and comments",
         "# caf\xc3\xa9 \xef\xb3\xbf\nb = \"\xe2\x9d\xa4\xef\xb8\x8f\"\nc = '''\xc3\xa9'''\n", true,
         "# caf\xc3\xa9 \xef\xb3\xbf\nb = \"\xe2\x9d\xa4\xef\xb8\x8f\"\nc = '''\xc3\xa9'''\n\n" + k_entry_toml},
        {"a float that is not a number", "a = nan\n", true, "a = nan\n\n" + k_entry_toml},
        {"remove keeps the rest byte for byte",
         "# top\n[mcp_servers.other]\ncommand = \"x\"   # why\n\n[mcp_servers.tarnwick]\ncommand = \"old\"\n", false,
         "# top\n[mcp_servers.other]\ncommand = \"x\"   # why\n\n"},
        {"remove from a missing file", std::nullopt, false, ""},
        {"remove the last server", "[mcp_servers.tarnwick]\ncommand = \"old\"\n", false, ""},
        {"remove keeps the servers' own header", "[mcp_servers]\ntarnwick = { command = \"old\" }\n", false,
         "[mcp_servers]\n"},
    };
    for (const auto& c : cases) {
        const auto out = toml_in(c.text, c.install);
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        EXPECT_EQ(*out, c.want) << c.what;
        EXPECT_EQ(toml_in(*out, c.install).value_or("?"), *out) << c.what << ": a second edit changes nothing";
    }
}

// Each text here must be refused whole. The inline servers table is valid TOML by itself, but an
// inline table cannot be extended by a later [mcp_servers.tarnwick] section, so it is refused as
// not TOML as well.
TEST(TomlEdit, RefusalsLeaveTheTextAlone) {
    const struct {
        const char* what;
        std::string text;
        std::string want;
    } cases[] = {
        {"not TOML", "[unclosed\n", "cfg.toml is not TOML ("},
        {"NUL byte", std::string("a = 1\0", 6), "cfg.toml is not TOML (a NUL byte in the text)"},
        {"not UTF-8", "a = \"\xff\"\n", "cfg.toml is not TOML ("},
        {"not ASCII outside a string", "\xef\xb3\xbf\xef\xbb\xbf\n", "cfg.toml is not TOML ("},
        {"not ASCII after a number", "s.l = 1.\"\xef\xbb\xbbman\n", "cfg.toml is not TOML ("},
        {"a control byte in a header", "[\x02.\x01d]\nd = \"x\"\n", "cfg.toml is not TOML (a control character in the text)"},
        {"servers a text", "mcp_servers = \"x\"\n", "mcp_servers in cfg.toml is not a table — not touching it"},
        {"servers a list of tables", "[[mcp_servers]]\na = 1\n", "mcp_servers in cfg.toml is not a table"},
        {"servers inline, which cannot grow", "mcp_servers = { other = { command = \"x\" } }\n",
         "cfg.toml is not TOML ("},
        {"nested deep", "a = " + std::string(400, '[') + std::string(400, ']') + "\n", "cfg.toml is not TOML ("},
    };
    for (const auto& c : cases) {
        const auto out = toml_in(c.text);
        // Should the edit succeed by mistake, the text it produced is printed.
        ASSERT_FALSE(out) << c.what << ": " << out.value_or("");
        EXPECT_TRUE(out.error().message.starts_with(c.want)) << c.what << ": " << out.error().message;
        EXPECT_TRUE(out.error().message.ends_with("— not touching it")) << c.what;
    }
}

// TOML allows only ASCII letters, digits, hyphens and underscores in a bare key, so a server name
// with a space or an accented letter has to be quoted in the header.
TEST(TomlEdit, KeysThatAreNotBareAreQuoted) {
    for (const std::string server : {"tarnwick-my work", "tarnwick-caf\xc3\xa9", "tarnwick-\xef\xb9\x90"}) {
        const auto out = toml_in(std::nullopt, true, server);
        ASSERT_TRUE(out) << server << ": " << out.error().message;
        EXPECT_TRUE(out->starts_with("[mcp_servers.\"" + server + "\"]\n")) << *out;
        EXPECT_TRUE(detail::toml_has_server(*out, "mcp_servers", server));
        // The name must match as a whole: "tarnwick" is a prefix of the server written here, yet
        // is not found.
        EXPECT_FALSE(detail::toml_has_server(*out, "mcp_servers", "tarnwick"));
        // Removal has to recognise the quoted key as the same server; as the section was all the
        // text, nothing is left.
        const auto gone = toml_in(*out, false, server);
        ASSERT_TRUE(gone) << gone.error().message;
        EXPECT_EQ(*gone, "");
    }
}

// Gives each test an empty home in the temporary folder. The guards are members, so they are built
// before SetUp runs, and SetUp can then set HOME on top of them. The other variables matter
// because they change results: XDG_CONFIG_HOME moves claude-desktop's file, and TARNWICK1_DATA
// adds a key to the entry.
class Files : public testing::TempFolderTest {
protected:
    fs::path home() const { return temp() / "home"; }

    ScopedEnv home_env{"HOME", nullptr};
    ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv data{"TARNWICK1_DATA", nullptr};
    ScopedEnv bundle{"APPIMAGE", nullptr};
    ScopedEnv managed{"TARNWICK1_MANAGED", nullptr};
    ScopedEnv profile{"USERPROFILE", nullptr};
    ScopedEnv drive{"HOMEDRIVE", nullptr};

    void SetUp() override {
        fs::create_directories(home());
        ::setenv("HOME", home().c_str(), 1);
    }

    // Masks off the file type and keeps the permission bits: a regular file's 0100600 gives 0600.
    // As stat follows links, a link reports the mode of its target. If stat fails, the check fails
    // and the zeroed struct gives 0.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(Files, WhereEachClientKeepsItsServers) {
    EXPECT_EQ(config_of("claude-code")->path, home() / ".claude.json");
    EXPECT_EQ(config_of("cursor")->path, home() / ".cursor/mcp.json");
    EXPECT_EQ(config_of("vscode")->path, home() / ".config/Code/User/mcp.json");
    EXPECT_EQ(config_of("vscode")->key, "servers");
    EXPECT_EQ(config_of("chatgpt")->key, "mcp_servers");
    ::setenv("XDG_CONFIG_HOME", (temp() / "conf").c_str(), 1);
    // The variable is read at each call, so setting it now takes effect at once. It moves
    // claude-desktop's file, while windsurf's stays under the home folder.
    EXPECT_EQ(config_of("claude-desktop")->path, temp() / "conf/Claude/claude_desktop_config.json");
    EXPECT_EQ(config_of("windsurf")->path, home() / ".codeium/windsurf/mcp_config.json");
    EXPECT_EQ(config_of("nope"), std::nullopt);

    ::setenv("HOME", "", 1);
    // An empty HOME counts as no home. XDG_CONFIG_HOME is still set from above, yet app_support
    // gives nothing either.
    EXPECT_EQ(config_of("cursor"), std::nullopt);
    EXPECT_EQ(app_support("Code"), std::nullopt);
    const auto refused = install("cursor", "work", "did:dht:me", Edit::install);
    ASSERT_FALSE(refused);
    // A client that is known but has no path is refused in the same words as one that does not
    // exist.
    EXPECT_EQ(refused.error().message, "unknown client cursor");
    const json view = clients_view("work");
    // The view keeps a row for each client even when no path can be worked out; the row then has
    // an empty path and counts as not installed.
    ASSERT_EQ(view.size(), k_clients.size());
    for (const auto& client : view) {
        EXPECT_EQ(client["path"], "");
        EXPECT_EQ(client["installed"], false);
    }
}

// Covers the optional data root and paths that are not valid UTF-8, which JSON text cannot hold.
TEST_F(Files, TheEntryNamesTheDataRootOnlyWhenSet) {
    const auto plain = entry("/opt/t/tarnwick", "did:dht:me", "cursor");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->dump(), R"({"args":["mcp"],"command":"/opt/t/tarnwick","env":{"TARNWICK1_AGENT":"cursor",)"
                             R"("TARNWICK1_PROFILE":"did:dht:me"}})");
    {
        ScopedEnv set{"TARNWICK1_DATA", "/data/root"};
        EXPECT_EQ(entry("/p", "x", "cursor")->at("env").at("TARNWICK1_DATA"), "/data/root");
    }
    {
        ScopedEnv bad{"TARNWICK1_DATA", "/data/\xff"};
        // A data root that is not UTF-8 is left out of the entry altogether, not written in
        // altered form.
        EXPECT_FALSE(entry("/p", "x", "cursor")->at("env").contains("TARNWICK1_DATA"));
    }
    // The command, by contrast, stays in the entry, with the bad byte replaced by U+FFFD, whose
    // three UTF-8 bytes are EF BF BD.
    EXPECT_EQ(entry("/opt/\xff/t", "x", "cursor")->at("command"), "/opt/\xef\xbf\xbd/t");
}

// Follows one file through install, a repeated install, a second profile and a removal. The folder
// .cursor does not exist at the start, so install has to create it as well.
TEST_F(Files, InstallWritesTheFileAndRemoveTakesItOut) {
    const fs::path file = home() / ".cursor/mcp.json";
    const auto path = install("cursor", "work", "did:dht:me", Edit::install);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, file);
    EXPECT_EQ(mode_of(file), 0600u) << "a new configuration is private";
    const json written = json::parse(slurp(file));
    EXPECT_EQ(written["mcpServers"]["tarnwick-work"]["env"]["TARNWICK1_AGENT"], "cursor");
    EXPECT_EQ(written["mcpServers"]["tarnwick-work"]["args"], json::array({"mcp"}));
    EXPECT_TRUE(has_server(file, "mcpServers", "tarnwick-work"));
    // The plain name belongs to the default profile, which is not installed yet.
    EXPECT_FALSE(has_server(file, "mcpServers", "tarnwick"));
    const std::string once = slurp(file);
    ASSERT_TRUE(install("cursor", "work", "did:dht:me", Edit::install));
    EXPECT_EQ(slurp(file), once) << "installing twice gives the same file";

    const json view = clients_view("work");
    // In this fresh home only cursor has a file, so its row must be the only one marked installed.
    for (const auto& client : view) EXPECT_EQ(client["installed"], client["id"] == "cursor") << client.dump();

    // Both profiles now share the file, so the removal that follows has to pick out
    // "tarnwick-work" and leave "tarnwick".
    ASSERT_TRUE(install("cursor", "default", "did:dht:me", Edit::install));
    ASSERT_TRUE(install("cursor", "work", "did:dht:me", Edit::remove));
    const json after = json::parse(slurp(file));
    EXPECT_FALSE(after["mcpServers"].contains("tarnwick-work"));
    EXPECT_TRUE(after["mcpServers"].contains("tarnwick")) << "another profile's entry stays";
    // The name a temporary copy would have beside the file; none may remain once an edit is done.
    EXPECT_FALSE(fs::exists(file.string() + ".tarnwick-tmp"));
}

// Covers a configuration that is a symbolic link into another folder. Renaming a new file over the
// link's own path would turn it into a regular file and leave the real one unchanged, so the link,
// the target's mode and the target's text are each checked.
TEST_F(Files, TheModeAndALinkAreKept) {
    const fs::path real = temp() / "dotfiles" / "config.toml";
    fs::create_directories(real.parent_path());
    spill(real, "# mine\n[mcp_servers.other]\ncommand = \"x\"\n");
    // A mode other than the 0600 a new file gets, so that a kept mode can be told from a default
    // one.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_directories(home() / ".codex");
    fs::create_symlink(real, home() / ".codex/config.toml");

    ASSERT_TRUE(install("chatgpt", "default", "did:dht:me", Edit::install));
    EXPECT_TRUE(fs::is_symlink(home() / ".codex/config.toml")) << "the link stays a link";
    EXPECT_EQ(mode_of(real), 0640u);
    const std::string text = slurp(real);
    EXPECT_TRUE(text.starts_with("# mine\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.tarnwick]\n")) << text;
    EXPECT_TRUE(has_server(home() / ".codex/config.toml", "mcp_servers", "tarnwick"));

    ASSERT_TRUE(install("chatgpt", "default", "did:dht:me", Edit::remove));
    // The blank line that install put before its section stays after the removal, so the file ends
    // one newline longer than it began.
    EXPECT_EQ(slurp(real), "# mine\n[mcp_servers.other]\ncommand = \"x\"\n\n");
}

// Runs refusals through install itself, to show that the file on disk keeps its bytes and that no
// temporary file stays behind.
TEST_F(Files, AFileRefusedIsNotTouched) {
    const fs::path file = home() / ".gemini/settings.json";
    fs::create_directories(file.parent_path());
    // The huge text is valid JSON, so only its size can be the reason to refuse it: the limit in
    // letters plus 9 bytes of syntax around them. The NUL case gives its length, 4, to keep the
    // two bytes after the braces.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"servers a list", R"({"mcpServers": [1]})"},
        {"NUL bytes", std::string("{}\0\0", 4)},
        {"huge", "{\"a\": \"" + std::string(k_config_limit, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the comparison below is with this case's own
        // text.
        spill(file, c.text);
        const auto out = install("gemini-cli", "work", "did:dht:me", Edit::install);
        ASSERT_FALSE(out) << c.what;
        EXPECT_TRUE(out.error().message.ends_with("— not touching it")) << c.what << ": " << out.error().message;
        EXPECT_EQ(slurp(file), c.text) << c.what;
        // Asking about a file that install refuses gives a plain false.
        EXPECT_FALSE(has_server(file, "mcpServers", "tarnwick-work"));
        EXPECT_FALSE(fs::exists(file.string() + ".tarnwick-tmp")) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::agents::entries_test
