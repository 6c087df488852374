// The desktop entry's text, the reading of links, the control room's
// entry and the outbound rule.

#include <gtest/gtest.h>

#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "tray/links.hpp"

namespace tarnwick::tray {
namespace links_test {

// The Exec value back to its first argument, as a desktop reads it: the
// string escapes first, then the quoting, then "%%".
std::string unquoted_program(const std::string& exec) {
    // This first pass undoes the string escapes over the whole value. It has to finish before the
    // quoting is read, because a backslash that belongs to the quoting is itself written as an
    // escaped pair.
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        // A backslash at the very end has no partner, so the bound check sends it to the else
        // branch and it is kept as it is.
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char next = exec[++i];
            // An escaped character with no special meaning stands for itself. Four backslashes in
            // the file therefore leave two here, and the quoting pass below turns those two into
            // one.
            value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            value += exec[i];
        }
    }
    std::string out;
    // Without an opening quote the program ends at the first space, so `/opt/T %U` gives `/opt/T`.
    // With no space, find returns npos and substr takes the whole text. Testing for empty first
    // keeps front() from being called on an empty string.
    if (value.empty() || value.front() != '"') return value.substr(0, value.find(' '));
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        // A bare quote closes the program, which leaves the trailing ` %U` out. An escaped quote
        // never gets here, because the branch below consumes it together with its backslash.
        if (c == '"') break;
        if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Compares the whole entry text with a fixed expectation, then checks by a round trip that a
// desktop would read the same path back.
TEST(DesktopEntry, TenLinesAndTheProgramQuoted) {
    struct Case {
        std::string path;
        std::string exec;  // the Exec line's value
    };
    // The first two paths stay bare although they hold non-ASCII letters and signs such as `+`,
    // `@` and `=`. A space, percent sign, backslash, quote or control character brings the quotes.
    // One backslash in the path becomes four in the file, and a double quote becomes two
    // backslashes and the quote. The bytes 0x01 and 0xFF are replaced by U+FFFD, which cannot be
    // reversed.
    const std::vector<Case> cases = {
        {"/opt/apps/Tarnwick.AppImage", "/opt/apps/Tarnwick.AppImage %U"},
        {"/home/åsa/Tarnwick-1.2+x,y@z:w=v_u.AppImage", "/home/åsa/Tarnwick-1.2+x,y@z:w=v_u.AppImage %U"},
        {"/home/a b/T.AppImage", "\"/home/a b/T.AppImage\" %U"},
        {"/home/a/100%/T", "\"/home/a/100%%/T\" %U"},
        {"/a\\b", "\"/a\\\\\\\\b\" %U"},
        {"/a\"b`c$d", "\"/a\\\\\"b\\\\`c\\\\$d\" %U"},
        {"/a\nb\tc\rd", "\"/a\\nb\\tc\\rd\" %U"},
        {"/a\x01" "b", "\"/a\xEF\xBF\xBD" "b\" %U"},
        {"/a/\xff", "\"/a/\xEF\xBF\xBD\" %U"},
    };
    for (const auto& c : cases) {
        const std::string entry = desktop_entry(c.path);
        const std::string expected = "[Desktop Entry]\nType=Application\nName=Tarnwick\n"
                                     "Comment=Your spaces, served from this computer\nExec=" +
                                     c.exec +
                                     "\nIcon=tarnwick\nTerminal=false\nCategories=Network;Utility;\n"
                                     "MimeType=x-scheme-handler/tarnwick;\nStartupNotify=false\n";
        EXPECT_EQ(entry, expected) << c.path;
        // A raw newline in a path would add a line to the entry. The path with a newline in it
        // must still give ten, since it is written as a backslash and an `n`.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 10) << c.path;
    }
    // These paths hold no byte that gets replaced, so they must come back unchanged. The first
    // takes the reader's unquoted branch, the others its quoted one.
    for (std::string path : {"/opt/T", "/home/a b/T", "/x/100%/\"q\"/`$`/\\n", "/l\ni\tn\re"}) {
        const std::string exec = exec_quoted(path) + " %U";
        EXPECT_EQ(unquoted_program(exec), path) << path;
    }
}

// Each instance generates its own keys, so a link and the result expected from it must be built
// from the same instance.
struct Keys {
    std::string address = hail::SigningKey::generate().address();
    std::string door = hail::CapabilityKey::generate().to_fragment();
    std::string pair = hail::CapabilityKey::pair_fragment(hail::CapabilityKey::generate(), hail::CapabilityKey::generate());
};

// An accepted link gives a kind and a text, and a refused one equals a default Opens, written
// `{}`. For a join the text runs from the `#` to the end; for an add it is the identifier alone.
TEST(Links, ReadIntoWhatTheyOpen) {
    const Keys k;
    // Codes of 16, 32 and 64 hex digits are accepted, and the capital `F` shows that upper case
    // passes and is kept. The refused codes sit next to these: 15 and 65 digits, and 32 characters
    // whose last is `g`.
    const std::string hex32(32, 'a'), hex16 = "0123456789abcdef", hex64(64, 'F');
    const std::string join = "tarnwick://join#" + k.address + ":" + k.door + "+" + hex32;
    using K = Opens::Kind;
    struct Case {
        std::string link;
        Opens opens;
    };
    const std::vector<Case> cases = {
        {join, {K::join, "#" + k.address + ":" + k.door + "+" + hex32}},
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + hex16, {K::join, "#" + k.address + ":" + k.door + "+" + hex16}},
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + hex64, {K::join, "#" + k.address + ":" + k.door + "+" + hex64}},
        {"tarnwick://join#" + k.address + ":" + k.pair + "+" + hex32, {K::join, "#" + k.address + ":" + k.pair + "+" + hex32}},
        // The code's length, the word, the address, the key.
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + std::string(15, 'a'), {}},
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + std::string(65, 'a'), {}},
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + std::string(31, 'a') + "g", {}},
        {"tarnwick://join#" + k.address + ":+" + hex32, {}},
        {"tarnwick://join#" + k.address + ":my/space+" + hex32, {}},
        {"tarnwick://join#" + k.address + ":my-space+" + hex32, {}},  // a word, not a key
        {"tarnwick://join#" + k.address + ":" + k.door + hex32, {}},
        {"tarnwick://join#" + k.address.substr(1) + ":" + k.door + "+" + hex32, {}},
        {"tarnwick://join#" + k.address, {}},
        {"tarnwick://join#", {}},
        {"tarnwick://join", {}},
        {"tarnwick://join#" + k.address + ":" + k.door + "+" + hex32 + "\n", {}},
        {"tarnwick://add?did=did:dht:" + k.address, {K::add, "did:dht:" + k.address}},
        {"tarnwick://add?did=did:dht:", {}},
        {"tarnwick://add?did=did:key:" + k.address, {}},
        {"tarnwick://add?did=did:dht:" + k.address + "x", {}},
        {"tarnwick://add?did=" + k.address, {}},
        {"tarnwick://", {}},
        {"tarnwick:", {}},
        {"", {}},
        {"https://example.org/#" + k.address + ":" + k.door, {}},
        {std::string("tarnwick://add?did=did:dht:\xff\xfe"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scheme_opens(c.link), c.opens) << c.link;
}

// The entry comes as two strings: where to go, and what is handed over there.
TEST(Links, ControlRoomEntries) {
    const Keys k;
    const Opens join{Opens::Kind::join, "#" + k.address + ":" + k.door + "+00112233445566778899aabbccddeeff"};
    const Opens add{Opens::Kind::add, "did:dht:" + k.address};
    using Entry = std::pair<std::string, std::string>;
    struct Case {
        std::optional<bool> onboarded;
        Opens opens;
        Entry entry;
    };
    // An unknown onboarding state counts as onboarded; an explicit false is what adds
    // `&at=welcome`. The leading `#` is dropped from a join's text, and two are dropped as well,
    // so `##x:y` becomes `x:y`.
    const std::vector<Case> cases = {
        {true, {}, {"?go=settings", ""}},
        {std::nullopt, {}, {"?go=settings", ""}},
        {false, {}, {"?go=settings&at=welcome", ""}},
        {true, join, {"?go=settings", "&invite=" + join.text.substr(1)}},
        {false, {Opens::Kind::join, "##x:y"}, {"?go=settings&at=welcome", "&invite=x:y"}},
        {true, add, {"?go=settings", "&add=did:dht:" + k.address}},
    };
    for (const auto& c : cases) EXPECT_EQ(room_entry(c.onboarded, c.opens), c.entry) << c.opens.text;
    EXPECT_EQ(renamed_entry(true), Entry("?go=settings", "&renamed"));
    EXPECT_EQ(renamed_entry(false), Entry("?go=settings&at=welcome", "&renamed"));
}

TEST(Links, OutboundIsTheOneRuleForOutsideAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://releases.example.org/a", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.0.0.1", true},
        {"http://localhost:8080/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"https://user@evil.example/x", false},
        {"http://127.0.0.1:99999/", false},
        {"http://", false},
        {"ftp://x", false},
        {"https://a b", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(is_outbound(url), ok) << url;
}

}  // namespace links_test
}  // namespace tarnwick::tray
