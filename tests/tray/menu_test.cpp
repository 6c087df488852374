// The menu's rows, the icon's frames and pictures, the art and its theme
// files, and the item's pure conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tray/item/art.hpp"
#include "tray/item/sni.hpp"
#include "tray/desktop.hpp"
#include "tray/menu.hpp"

namespace tarnwick::tray {
namespace menu_test {

using Kind = Act::Kind;
using item::Check;
using item::Plain;
using item::Separator;

// Gives an act a short name for the expected rows. The profile is added for switch_to alone. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a new
// kind; the `?` covers a value outside the enumeration.
std::string act_name(const Act& act) {
    switch (act.kind) {
        case Kind::open: return "open";
        case Kind::finish_setup: return "finish";
        case Kind::quit: return "quit";
        case Kind::update: return "update";
        case Kind::accept: return "accept";
        case Kind::accept_as_mine: return "mine";
        case Kind::accept_always: return "always";
        case Kind::decline: return "decline";
        case Kind::switch_to: return "switch " + act.profile;
    }
    return "?";
}

// "label -> act", "(label)" when disabled, "[x] label -> act" for a check,
// "---" for a separator.
std::vector<std::string> shown(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        // get_if returns null for another alternative, so the chain tries each type in turn, and a
        // plain row's act is tested before it is dereferenced. The label goes in unchanged with
        // its indent, which is why a disabled indented row reads `(  It can only be…`.
        if (const auto* plain = std::get_if<Plain>(&row))
            out.push_back(plain->act ? plain->label + " -> " + act_name(*plain->act) : "(" + plain->label + ")");
        else if (const auto* check = std::get_if<Check>(&row))
            out.push_back(std::string(check->ticked ? "[x] " : "[ ] ") + check->label + " -> " + act_name(check->act));
        else
            out.push_back("---");
    }
    return out;
}

// Sets the identifier and the mark and leaves the other fields at their defaults, so a test
// switches on just what its case is about.
PendingClaim claim_of(std::string mark) {
    PendingClaim c;
    c.did = "did:dht:x";
    c.mark = std::move(mark);
    return c;
}

// Renders menu_rows to text for one state at a time, then for many states at once to fix the order
// of the sections.
TEST(Menu, RowsForEachClaimOfferAndProfileState) {
    auto device = claim_of("🦊 fox 42");
    auto looks = device;
    looks.looks_like = "laptop";
    auto tap = claim_of("🦊 fox 42");
    tap.tap = true;
    tap.daemon = true;  // a known device's tap never gets the shared rows
    auto server = claim_of("owl");
    server.daemon = true;
    auto shared_only = server;
    // Copied from `server`, so daemon is set here as well. The flag swaps the row that accepts the
    // device as mine for a disabled explanation.
    shared_only.shared_only = true;
    auto agent = claim_of("a b");
    agent.agent = "Helper";
    auto publish = agent;
    // The second field of the ask picks the wording: `open` gives the row about publishing to
    // anyone with the link, `members` the one about members only.
    publish.ask = SpaceAsk{"Notes", "open"};
    auto members = agent;
    members.ask = SpaceAsk{"Notes", "members"};
    // The use of the third field depends on the state. It is empty for an offer, the complete row
    // text while in progress, and the reason placed after `The update didn't finish: ` on failure.
    const Offer offered{"2.1.0", Offer::State::offered, {}};
    const Offer progress{"2.1.0", Offer::State::progress, "Downloading Tarnwick 2.1.0…"};
    const Offer failed{"2.1.0", Offer::State::failed, "the signature does not match"};
    const std::vector<ProfileRow> one = {{"default", "Ann", true}};
    // The fields are the name used for switching, the label shown, and whether the profile is
    // running. A list of one produces no profile rows, a list of two does.
    const std::vector<ProfileRow> two = {{"default", "Ann", true}, {"work", "Ann (work)", false}};
    const std::vector<std::string> tail = {"Open Tarnwick -> open", "---", "Quit Tarnwick -> quit"};
    // Takes the head by value and returns the extended copy, so the shared tail is never changed
    // and can follow many heads.
    auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* what;
        std::optional<PendingClaim> claim;
        // A value above zero adds the `Starting…` row; the number itself is not shown.
        std::uint64_t opening;
        bool onboarded;
        std::optional<Offer> offer;
        std::vector<ProfileRow> profiles;
        std::vector<std::string> rows;
    };
    // The last case fixes the order when everything applies: claim, offer, starting, then the way
    // to finish setup. While setup is unfinished that row replaces both the open row and the
    // profile list, although two profiles are given.
    const std::vector<Case> cases = {
        {"plain, one profile", {}, 0, true, {}, one, tail},
        {"device claim",
         device, 0, true, {}, one,
         with_tail({"(A device showing 🦊 fox 42 wants to be you)", "  Accept 🦊 fox 42, and let it open your home -> accept",
                    "  Decline -> decline", "---"})},
        {"device claim that looks like a laptop",
         looks, 0, true, {}, one,
         with_tail({"(A device showing 🦊 fox 42 wants to be you (looks like your laptop))",
                    "  Accept 🦊 fox 42, and let it open your home -> accept", "  Decline -> decline", "---"})},
        {"tap of a known device",
         tap, 0, true, {}, one,
         with_tail({"(Your device (fox) restarted and asks for its key)", "  Hand it its key -> accept",
                    "  Decline -> decline", "---"})},
        {"a server that may be mine",
         server, 0, true, {}, one,
         with_tail({"(A device showing owl wants to be you)",
                    "  Accept as a shared device (a server): it holds nothing that cannot be taken back -> accept",
                    "  Accept owl as mine… -> mine", "  Decline -> decline", "---"})},
        {"a server that can only be shared",
         shared_only, 0, true, {}, one,
         with_tail({"(A device showing owl wants to be you)",
                    "  Accept as a shared device (a server): it holds nothing that cannot be taken back -> accept",
                    "(  It can only be a shared device: it has nowhere safe to keep your account)",
                    "  Decline -> decline", "---"})},
        {"an agent",
         agent, 0, true, {}, one,
         with_tail({"(Helper (an MCP agent) wants to manage your frames)",
                    "  Allow Helper: make, place, open and close frames, read and write their tables -> accept",
                    "  Decline -> decline", "---"})},
        {"an agent asking to publish",
         publish, 0, true, {}, one,
         with_tail({"(Helper wants to publish “Notes”: anyone with the link could open it)", "  Allow this once -> accept",
                    "  Always allow Helper to change who can open a space -> always", "  Decline -> decline", "---"})},
        {"an agent asking for members only",
         members, 0, true, {}, one,
         with_tail({"(Helper wants to make “Notes” members only)", "  Allow this once -> accept",
                    "  Always allow Helper to change who can open a space -> always", "  Decline -> decline", "---"})},
        {"offered", {}, 0, true, offered, one, with_tail({"Update to Tarnwick 2.1.0… -> update", "---"})},
        {"in progress", {}, 0, true, progress, one, with_tail({"(Downloading Tarnwick 2.1.0…)", "---"})},
        {"failed",
         {}, 0, true, failed, one,
         with_tail({"(The update didn't finish: the signature does not match)",
                    "Try again: update to Tarnwick 2.1.0… -> update", "---"})},
        {"still opening", {}, 3, true, {}, one, with_tail({"(Starting…)", "---"})},
        {"two profiles",
         {}, 0, true, {}, two,
         {"Open Tarnwick -> open", "---", "[x] Ann · running -> switch default",
          "[ ] Ann (work) · not running -> switch work", "---", "Quit Tarnwick -> quit"}},
        {"not onboarded, with everything",
         device, 2, false, offered, two,
         {"(A device showing 🦊 fox 42 wants to be you)", "  Accept 🦊 fox 42, and let it open your home -> accept",
          "  Decline -> decline", "---", "Update to Tarnwick 2.1.0… -> update", "---", "(Starting…)", "---",
          "Finish setting up Tarnwick… -> finish", "---", "Quit Tarnwick -> quit"}},
    };
    // The final argument names the current profile. It decides the tick, while `running` in a
    // label comes from the profile's own flag, so the two can differ.
    for (const auto& c : cases)
        EXPECT_EQ(shown(menu_rows(c.claim, c.opening, c.onboarded, c.offer, c.profiles, "default")), c.rows)
            << c.what;
    // While closing, the menu is one disabled row, with neither an open row nor a quit row to
    // choose.
    EXPECT_EQ(shown(closing_menu("Closing Tarnwick…")), std::vector<std::string>{"(Closing Tarnwick…)"});
}

TEST(Menu, MarkWord) {
    // A lone word is the answer itself; with more, the second is. In `a  b` the part between the
    // two spaces counts as the second, so the result is empty and not `b`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fox", "fox"}, {"🦊 fox", "fox"}, {"🦊 fox 42", "fox"}, {"a  b", ""}, {"", ""}};
    for (const auto& [mark, word] : cases) EXPECT_EQ(mark_word(mark), word) << mark;
}

using Clock = std::chrono::steady_clock;
constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

TEST(Frames, AtThePhaseBoundaries) {
    // Starting an hour after the clock's zero point leaves room for the last check, which asks for
    // a time before t0.
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    using K = Phase::Kind;
    // What `value` means depends on the kind: for settling it is the scale to start from, for
    // closing the turn to start from. The starting, idle and busy cases pass 0.
    struct Case {
        K kind;
        float value;
        int at_ms;
        Frame frame;
    };
    // Starting repeats every 1400 ms. Settling grows from its value to full size by 350 ms and
    // then stays there. Busy makes one turn in 2000 ms, so 500 ms and 2500 ms both give a quarter.
    // Closing completes its turn in the first 500 ms while it shrinks and fades to 0.6 and 0.55,
    // and goes on shrinking and fading after that.
    const std::vector<Case> cases = {
        {K::starting, 0, 0, {0.66f, 0.80f, 0}},       // the pulse begins at its largest
        {K::starting, 0, 700, {0.5f, 0.55f, 0}},      // half a period: smallest
        {K::starting, 0, 1400, {0.66f, 0.80f, 0}},
        {K::settling, 0.5f, 0, {0.5f, 0.8f, 0}},
        {K::settling, 0.5f, 350, {1, 1, 0}},
        {K::settling, 0.5f, 2000, {1, 1, 0}},
        {K::idle, 0, 12345, {1, 1, 0}},
        {K::busy, 0, 0, {1, 1, 0}},
        {K::busy, 0, 500, {1, 1, 0.25f}},
        {K::busy, 0, 2500, {1, 1, 0.25f}},
        {K::closing, 0.25f, 0, {1, 1, 0.25f}},
        {K::closing, 0.25f, 499, {0.6f, 0.55f, 1}},   // the turn has come round
        {K::closing, 0.25f, 500, {0.6f, 0.55f, 0}},   // both formulas meet here
        {K::closing, 0.25f, 1200, {0.5f, 0.4f, 0}},
    };
    for (const auto& c : cases) {
        const Phase phase{c.kind, c.value, t0};
        const Frame f = phase.frame(t0 + ms(c.at_ms));
        // The tolerance is wide enough for the sample at 499 ms to count as arrived, though it is
        // one millisecond short of the boundary. There the turn reads 1 and at 500 ms it reads 0,
        // which is the same angle.
        EXPECT_NEAR(f.scale, c.frame.scale, 2e-3) << static_cast<int>(c.kind) << " @" << c.at_ms;
        EXPECT_NEAR(f.opacity, c.frame.opacity, 2e-3) << static_cast<int>(c.kind) << " @" << c.at_ms;
        EXPECT_NEAR(f.turn, c.frame.turn, 2e-3) << static_cast<int>(c.kind) << " @" << c.at_ms;
    }
    // A phase begun in the future draws its first frame.
    const Phase ahead{K::settling, 0.5f, t0};
    // Elapsed time is negative here. Unless it is held at zero, the growth would run backwards and
    // give a scale below the 0.5 the phase starts from.
    EXPECT_NEAR(ahead.frame(t0 - ms(10)).scale, 0.5f, 1e-6);
}

// picture() takes a phase, the waiting flag and the time. The test compares its pixels with art
// made straight from the masks, then checks scaled, dimmed and rotated frames.
TEST(Pictures, StillIdleFramesAreTheMaskAndAName) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    // The second argument is the value of the colour channels, which the half-size check below
    // reads back as 128. The mask itself goes into the alpha channel.
    const auto plain = item::art(item::mask(item::Variant::plain), 128);
    const auto waiting = item::art(item::mask(item::Variant::waiting), 128);
    // If the two variants had equal art, the comparisons below could not tell whether the waiting
    // flag had any effect.
    EXPECT_NE(plain, waiting);

    const auto idle = picture(Phase{Phase::Kind::idle, 0, t0}, false, t0);
    EXPECT_EQ(idle.pixels, plain);
    EXPECT_EQ(idle.name, "tarnwick-symbolic");
    EXPECT_EQ(idle.side, 36);
    const auto idle_waiting = picture(Phase{Phase::Kind::idle, 0, t0}, true, t0);
    EXPECT_EQ(idle_waiting.pixels, waiting);
    EXPECT_EQ(idle_waiting.name, "tarnwick-waiting-symbolic");

    // A settled frame is full size but not idle: the same pixels, no name.
    const auto settled = picture(Phase{Phase::Kind::settling, 0.5f, t0}, false, t0 + ms(400));
    EXPECT_EQ(settled.pixels, plain);
    EXPECT_FALSE(settled.name);

    // A half-size dim frame: nothing outside the middle half, dimmer alpha.
    const auto small = picture(Phase{Phase::Kind::starting, 0, t0}, false, t0 + ms(700));
    EXPECT_FALSE(small.name);
    ASSERT_EQ(small.pixels.size(), plain.size());
    // Collects the strongest alpha so that the checks after the loop can bound it from both sides.
    int most = 0;
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 36; ++x) {
            // Pixels are stored row by row, four bytes each with alpha last, so (x, y) has its
            // alpha at (y * 36 + x) * 4 + 3.
            const int a = small.pixels[static_cast<std::size_t>((y * 36 + x) * 4 + 3)];
            // Half of 36 is 18 pixels, columns and rows 9 to 26 when centred. Allowing 8 to 27
            // leaves one pixel on each side for the blur of resampling.
            if (x < 8 || x > 27 || y < 8 || y > 27) {EXPECT_EQ(a, 0) << x << "," << y;}
            most = std::max(most, a);
            // Colour is checked where something is drawn; for a fully transparent pixel it is left
            // open.
            if (a > 0) {EXPECT_EQ(small.pixels[static_cast<std::size_t>((y * 36 + x) * 4)], 128);}
        }
    // The lower bound rules out a blank picture, which would pass the checks inside the loop. The
    // upper one is the opacity at 700 ms: 255 * 0.55 is 140.25, rounded to 140.
    EXPECT_GT(most, 100);
    EXPECT_LE(most, static_cast<int>(std::lround(255 * 0.55)));

    // A busy frame a quarter turn on: the mask rotated, alpha kept.
    const auto turned = picture(Phase{Phase::Kind::busy, 0, t0}, false, t0 + ms(500));
    EXPECT_FALSE(turned.name);
    int differ = 0;
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 36; ++x) {
            // With θ a quarter turn, the pixel (x, y) samples (y, 35 - x) of the source.
            const auto got = turned.pixels[static_cast<std::size_t>((y * 36 + x) * 4 + 3)];
            // For the target pixel (0, 0) this reads column 0, row 35 of the source, so the bottom
            // left corner has moved to the top left: a quarter turn clockwise.
            const auto want = plain[static_cast<std::size_t>(((35 - x) * 36 + y) * 4 + 3)];
            // A difference of 1 is allowed for rounding in the resampling. Mismatches are counted,
            // so a wrong rotation gives one failure and not one for each of the 1296 pixels.
            if (std::abs(int(got) - int(want)) > 1) ++differ;
        }
    EXPECT_EQ(differ, 0);
}

// Checks the built-in masks for levels, for where they differ and for an empty border.
TEST(Art, EachMaskHasEveryLevelAndTheVariantsDifferWhereTheySay) {
    for (auto variant : item::k_variants) {
        // All 17 levels, 0 to 16, must occur in each mask. A mask lacking one of 1 to 16 would
        // give an SVG path with empty data, which the SVG test rules out for the plain art.
        std::set<int> levels;
        for (auto v : item::mask(variant)) levels.insert(item::level_of(v));
        for (int level = 0; level <= 16; ++level)
            EXPECT_TRUE(levels.contains(level)) << item::icon_name(variant) << " lacks level " << level;
    }
    const auto& plain = item::mask(item::Variant::plain);
    const auto& waiting = item::mask(item::Variant::waiting);
    const auto& testing = item::mask(item::Variant::testing);
    const auto& both = item::mask(item::Variant::testing_waiting);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 36; ++x) {
            const auto i = static_cast<std::size_t>(y * 36 + x);
            // Waiting may differ from plain in columns 22 to 35 and rows 2 to 14, the corner that
            // holds the dot and its gap.
            if (x < 22 || y < 2 || y > 14) {EXPECT_EQ(waiting[i], plain[i]) << "waiting " << x << "," << y;}
            // Testing may differ in columns 22 to 29 and rows 20 to 33. That box lies wholly below
            // the waiting one.
            if (x < 22 || x > 29 || y < 20 || y > 33) {EXPECT_EQ(testing[i], plain[i]) << "testing " << x << "," << y;}
            // Because the two boxes lie on either side of row 18, the combined mask can be checked
            // as the upper half of one and the lower half of the other.
            EXPECT_EQ(both[i], y < 18 ? waiting[i] : testing[i]) << x << "," << y;
            // The ring spans 1 to 34.
            if (x == 0 || y == 0 || x == 35 || y == 35) {EXPECT_EQ(plain[i], 0) << x << "," << y;}
        }
    // The index is row * 36 + column, so this is column 1 of row 18, where the ring reaches its
    // left edge.
    EXPECT_GT(plain[static_cast<std::size_t>(18 * 36 + 1)], 128);
    EXPECT_GT(waiting[static_cast<std::size_t>(7 * 36 + 29)], 250);  // the dot's middle
    // The gap around the dot clears the ring there.
    EXPECT_GT(plain[static_cast<std::size_t>(4 * 36 + 23)], 128);
    EXPECT_EQ(waiting[static_cast<std::size_t>(4 * 36 + 23)], 0);
}

TEST(Art, LevelsRoundHalvesUp) {
    // The results fit value / 16 with halves rounded up: 8 / 16 is 0.5 and gives 1, 24 / 16 is 1.5
    // and gives 2, 247 / 16 is about 15.4 and gives 15. From 251 on the listed values reach 16,
    // the level drawn fully opaque.
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {4, 0}, {7, 0}, {8, 1}, {24, 2}, {247, 15}, {251, 16}, {255, 16}};
    for (auto [value, level] : cases) EXPECT_EQ(item::level_of(static_cast<std::uint8_t>(value)), level) << value;
}

TEST(Art, SvgFollowsTheRule) {
    // The braces zero the mask, so pixels not set below have level 0 and are not drawn.
    item::Mask mask{};
    mask[1 * 36 + 12] = 8;    // level 1
    mask[1 * 36 + 23] = 10;   // level 1
    mask[0 * 36 + 35] = 255;  // level 16
    mask[2 * 36 + 0] = 128;   // level 8
    mask[3 * 36 + 3] = 4;     // level 0: left out
    const std::string svg = item::svg_of(mask);
    std::vector<std::string> lines;
    // Every line, the closing tag included, must end in a newline. The assertion also keeps the
    // loop finite: with npos, `end + 1` would wrap to 0 and start again from the beginning.
    for (std::size_t at = 0; at < svg.size();) {
        const auto end = svg.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(svg.substr(at, end - at));
        at = end + 1;
    }
    // The lines are the opening tag, the style, sixteen paths for levels 1 to 16 and the closing
    // tag. This has to be an assertion because the checks below index into the list.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[0], R"(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">)");
    EXPECT_EQ(lines[1], R"(<style id="current-color-scheme">.ColorScheme-Text{color:#bebebe;}</style>)");
    // Level n is on line n + 1 with an opacity of n / 16, so level 1 has 0.0625. Values 8 and 10
    // share that level and so share a path, in column order.
    EXPECT_EQ(lines[2],
              R"(<path class="ColorScheme-Text" fill="currentColor" fill-opacity="0.0625" d="M12 1h1v1h-1zM23 1h1v1h-1z"/>)");
    // A level without pixels keeps its path with empty data, so the number of lines does not
    // depend on the art.
    EXPECT_EQ(lines[3], R"(<path class="ColorScheme-Text" fill="currentColor" fill-opacity="0.125" d=""/>)");
    EXPECT_EQ(lines[4], R"(<path class="ColorScheme-Text" fill="currentColor" fill-opacity="0.1875" d=""/>)");
    EXPECT_EQ(lines[9], R"(<path class="ColorScheme-Text" fill="currentColor" fill-opacity="0.5" d="M0 2h1v1h-1z"/>)");
    EXPECT_EQ(lines[16], R"(<path class="ColorScheme-Text" fill="currentColor" fill-opacity="0.9375" d=""/>)");
    // Level 16 is fully opaque, and its path leaves the opacity attribute out.
    EXPECT_EQ(lines[17], R"(<path class="ColorScheme-Text" fill="currentColor" d="M35 0h1v1h-1z"/>)");
    EXPECT_EQ(lines[18], "</svg>");
    // The built-in art: sixteen paths, none empty.
    const std::string plain = item::svg_of(item::mask(item::Variant::plain));
    std::size_t paths = 0;
    // Searching again from `at + 1` steps past the match just found; searching from `at` would
    // find it for ever.
    for (auto at = plain.find("<path "); at != std::string::npos; at = plain.find("<path ", at + 1)) ++paths;
    EXPECT_EQ(paths, 16u);
    EXPECT_EQ(plain.find(R"(d="")"), std::string::npos);
}

TEST(Item, MnemonicFreeDoublesUnderscoresOnly) {
    // Each underscore is doubled on its own, so two become four. The byte 0xFF, which is not valid
    // UTF-8, passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my_space", "my__space"}, {"__", "____"}, {"plain", "plain"}, {"", ""}, {"a_\xff_b", "a__\xff__b"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(item::mnemonic_free(in), out) << in;
}

TEST(Item, PixmapBytesAreArgbInNetworkOrder) {
    // The fourth byte of each pixel, its alpha, moves to the front and the colours follow in
    // order: 1, 2, 3, 4 becomes 4, 1, 2, 3. The order is fixed byte by byte and so does not depend
    // on the machine's endianness.
    EXPECT_EQ(item::network_argb({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    EXPECT_TRUE(item::network_argb({}).empty());
}

}  // namespace menu_test
}  // namespace tarnwick::tray

namespace tarnwick::tray {
namespace menu_test {

TEST(Progress, WholeMebibytesSoFar) {
    // The count is divided by 1,048,576 and rounded down. One byte short of that still shows 0,
    // and 5,000,000 bytes, about 4.77, show 4.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "Updating to Tarnwick 2.1.0 — 0 MB so far…"},
        {1'048'575, "Updating to Tarnwick 2.1.0 — 0 MB so far…"},
        {1'048'576, "Updating to Tarnwick 2.1.0 — 1 MB so far…"},
        {5'000'000, "Updating to Tarnwick 2.1.0 — 4 MB so far…"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(progress_text("2.1.0", bytes), text) << bytes;
}

}  // namespace menu_test
}  // namespace tarnwick::tray
