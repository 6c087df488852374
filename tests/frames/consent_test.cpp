// A frame's request, whether an allowed request covers it, the three forms
// of consent and the refusal they raise.

#include <gtest/gtest.h>

#include <memory>

#include "frames/consent.hpp"

namespace tarnwick::library::consent_test {
namespace {

using manifest::Access;

// Both texts are compared word for word with the refusal's message below, so a change of wording
// in the library has to be repeated here.
constexpr std::string_view k_whole = "this frame asks to reach anything on the network, which only you can allow";
constexpr std::string_view k_not_yet = "this frame asks for access you have not allowed yet";

// Parses an access, recording a failure with the parser's message when the text is bad. The check
// is non-fatal because the function must still return a value: an empty Access comes back and the
// test runs on, so later mismatches may only echo the first failure.
Access access_of(std::string_view text) {
    auto a = Access::from_json(text);
    EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().message);
    return a ? std::move(*a) : Access{};
}

// Works as access_of does, but falls back to the default manifest when parsing fails.
Manifest manifest_of(std::string_view text) {
    auto m = Manifest::parse(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message);
    return m ? std::move(*m) : Manifest::defaults();
}

TEST(Access, JsonForm) {
    EXPECT_EQ(Access{}.to_json().dump(), "{}");
    // The unknown member "other" is accepted on reading and must be gone from the written form
    // below.
    const Access full = access_of(
        R"({"net":["a.example","*"],"data":"write","keys":["ai"],"frontend":["display-capture","camera"],)"
        R"("media":["https://m.example"],"other":[1]})");
    EXPECT_EQ(full.data, DataGrant::write);
    EXPECT_EQ(full.frontend, (std::vector{FrontendPermission::display_capture, FrontendPermission::camera}));
    // Members come out in alphabetical order, while the values inside a list keep the order they
    // were given in: "display-capture" stays ahead of "camera".
    EXPECT_EQ(full.to_json().dump(),
              R"({"data":"write","frontend":["display-capture","camera"],"keys":["ai"],)"
              R"("media":["https://m.example"],"net":["a.example","*"]})");
    EXPECT_EQ(access_of(full.to_json().dump()).to_json(), full.to_json());
    // An explicit "none" and an empty list mean the same as leaving the member out, so both vanish
    // when written.
    EXPECT_EQ(access_of(R"({"data":"none","net":[]})").to_json().dump(), "{}");

    // Reading is strict about what it knows: the text must be an object, each known member must
    // have the right type, and unknown data or frontend values fail. A repeated member fails even
    // when both copies agree, as with "data":"read" twice.
    for (const char* text : {"", "[]", "null", R"({"data":"all"})", R"({"data":1})", R"({"net":"a"})",
                             R"({"net":[1]})", R"({"keys":{}})", R"({"frontend":["geolocation"]})",
                             R"({"media":[null]})", R"({"net":[],"net":[]})", R"({"data":"read","data":"read"})"}) {
        EXPECT_FALSE(Access::from_json(text)) << text;
    }
}

TEST(Access, Covers) {
    // Data grants are ordered, so write covers read but not the reverse. Lists are compared as
    // sets: order and repeats in the request don't matter, and two requests for a.example need
    // just one allowed entry. Hosts match as exact text, including case and port, except that an
    // allowed "*" covers whatever hosts are asked for; a requested "*" is covered only by "*"
    // itself.
    const struct {
        const char* allowed;
        const char* asked;
        bool covered;
    } cases[] = {
        {"{}", "{}", true},
        {R"({"data":"write"})", R"({"data":"read"})", true},
        {R"({"data":"read"})", R"({"data":"write"})", false},
        {R"({"data":"read"})", R"({"data":"read"})", true},
        {R"({"net":["*"]})", R"({"net":["localhost:3000","b.example"]})", true},
        {R"({"net":["*"]})", R"({"net":["*"]})", true},
        {R"({"net":["localhost:3000"]})", R"({"net":["*"]})", false},
        {"{}", R"({"net":["a.example"]})", false},
        {R"({"net":["a.example"]})", R"({"net":["A.example"]})", false},
        {R"({"net":["a.example:443"]})", R"({"net":["a.example"]})", false},
        {R"({"net":["b.example","a.example"]})", R"({"net":["a.example","a.example","b.example"]})", true},
        {R"({"keys":[]})", R"({"keys":["weather"]})", false},
        {R"({"keys":["weather","ai"]})", R"({"keys":["ai"]})", true},
        {R"({"frontend":["microphone","camera"]})", R"({"frontend":["camera","microphone"]})", true},
        {R"({"frontend":["camera"]})", R"({"frontend":["camera","microphone"]})", false},
        {R"({"media":["https://m.example"]})", R"({"media":["https://m.example:443"]})", false},
        {R"({"media":["https://m.example"]})", R"({"media":["https://m.example"]})", true},
        // Everything allowed but one part: the test of that part answers.
        {R"({"data":"write","net":["*"],"keys":["ai"],"frontend":["camera"],"media":[]})",
         R"({"data":"write","net":["x"],"keys":["ai"],"frontend":["camera"],"media":["https://m.example"]})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access_of(c.allowed).covers(access_of(c.asked)), c.covered) << c.allowed << " over " << c.asked;
}

TEST(Consent, FormsAgainstRequests) {
    // These accesses are named locals rather than temporaries because the consents in the table
    // are still used in the loop, after the table's own initializers have ended.
    const Access nothing;
    const Access write_all = access_of(R"({"data":"write","net":["*"]})");
    const Access read_only = access_of(R"({"data":"read"})");
    const Access one_host = access_of(R"({"net":["localhost:3000"]})");
    const Access any_host = access_of(R"({"net":["*"]})");
    const Access both_features = access_of(R"({"frontend":["microphone","camera"]})");
    const Access camera = access_of(R"({"frontend":["camera"]})");
    // Three outcomes are told apart. Unchecked consent passes even "*"; no_whole_network refuses
    // "*" alone and lets named hosts, keys and features through; allowed compares the request with
    // the given access. For a request of "*" against localhost:3000 the whole-network text is
    // expected, while a write request against read gets the general one.
    const struct {
        const char* manifest;
        Consent consent;
        std::string_view refusal;  // "" when it passes
    } cases[] = {
        {"{}", Consent::unchecked(), ""},
        {"{}", Consent::no_whole_network(), ""},
        {"{}", Consent::allowed(nothing), ""},
        {R"({"data":"read"})", Consent::allowed(write_all), ""},
        {R"({"data":"write"})", Consent::allowed(read_only), k_not_yet},
        {R"({"permissions_backend":{"net":["localhost:3000"]}})", Consent::allowed(any_host), ""},
        {R"({"permissions_backend":{"net":["*"]}})", Consent::allowed(one_host), k_whole},
        {R"({"permissions_backend":{"net":["*"]}})", Consent::allowed(any_host), ""},
        // The whole-network text wins when other parts are missing too.
        {R"({"data":"write","permissions_backend":{"net":["*"]}})", Consent::allowed(nothing), k_whole},
        {R"({"frame_type":"tandem","data":"write","permissions_backend":{"net":["a.example","b.example"],)"
         R"("keys":{"weather":"w","ai":"a"}},"permissions_frontend":["camera","microphone","display-capture",)"
         R"("fullscreen"],"permissions_media":["https://m.example"]})",
         Consent::no_whole_network(), ""},
        {R"({"permissions_backend":{"net":["*"]}})", Consent::no_whole_network(), k_whole},
        {R"({"permissions_backend":{"net":["*"]}})", Consent::unchecked(), ""},
        {R"({"frame_type":"tandem","permissions_backend":{"keys":{"weather":"w"}}})", Consent::allowed(nothing),
         k_not_yet},
        {R"({"permissions_frontend":["camera","microphone"]})", Consent::allowed(both_features), ""},
        {R"({"permissions_frontend":["camera","microphone"]})", Consent::allowed(camera), k_not_yet},
    };
    for (const auto& c : cases) {
        const Manifest m = manifest_of(c.manifest);
        const auto checked = c.consent.check(m);
        // A pass is turned into an empty text, so one comparison checks both whether the request
        // was refused and which reason was given.
        EXPECT_EQ(checked ? std::string_view() : std::string_view(checked.error().message()), c.refusal) << c.manifest;
        if (!checked) {
            // The refusal carries everything the manifest asks for, not just the part that was
            // missing.
            EXPECT_EQ(checked.error().asks.to_json(), m.access().to_json()) << c.manifest;
            // Owned and borrowed back, the consent answers alike.
            const OwnedConsent owned = c.consent.owned();
            EXPECT_FALSE(owned.borrow().check(m)) << c.manifest;
        } else {
            // The passing rows make the same round trip, so an owned consent that refused
            // everything would be caught here.
            EXPECT_TRUE(c.consent.owned().borrow().check(m)) << c.manifest;
        }
    }
}

TEST(Consent, RefusalCarriesTheWholeRequestAndTheName) {
    // Data and the host are already allowed, and only the "weather" key is missing. The refusal
    // must still list all three parts, so that whoever answers it sees the full request.
    const Manifest m = manifest_of(
        R"({"name":"Weather","frame_type":"tandem","data":"read","permissions_backend":{"net":["api.example"],)"
        R"("keys":{"weather":"forecasts"}}})");
    const Access some = access_of(R"({"data":"read","net":["api.example"]})");
    const auto refused = Consent::allowed(some).check(m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "Weather");
    // The manifest maps each key to a text, but the request holds just the key's name: "weather"
    // stays and "forecasts" is dropped.
    EXPECT_EQ(refused.error().asks.to_json().dump(), R"({"data":"read","keys":["weather"],"net":["api.example"]})");

    // The access and the manifest are temporaries that end with this statement, yet the refusal is
    // read afterwards. Its name and request must therefore be its own and not point back into the
    // manifest.
    const auto unnamed = Consent::allowed(Access{}).check(manifest_of(R"({"data":"read","permissions_backend":{"net":["h.example"]}})"));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().name, "");
    const json asks = unnamed.error().asks.to_json();
    // Two members mean that the parts not asked for, such as keys and media, are left out rather
    // than written empty.
    EXPECT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks["data"], "read");
    EXPECT_EQ(asks["net"], json::array({"h.example"}));
}

TEST(Consent, OwnedOutlivesTheRequestItCameFrom) {
    const Manifest m = manifest_of(R"({"data":"write"})");
    OwnedConsent owned;
    {
        // The access lives on the heap in an inner block so that it is really gone before the
        // owned consent is used.
        auto allowed = std::make_unique<Access>(access_of(R"({"data":"write"})"));
        owned = Consent::allowed(*allowed).owned();
        // Changing the access after owned() separates a copy from a reference: a consent still
        // looking at the caller's object would now see no data grant and refuse the write request.
        allowed->data = DataGrant::none;  // the caller's copy changes and goes
    }
    EXPECT_TRUE(owned.borrow().check(m));
    // Owning keeps the form as well as the access: an empty allowance still refuses, and unchecked
    // consent still passes the whole network.
    EXPECT_FALSE(Consent::allowed(Access{}).owned().borrow().check(m));
    EXPECT_TRUE(Consent::unchecked().owned().borrow().check(manifest_of(R"({"permissions_backend":{"net":["*"]}})")));
}

}  // namespace
}  // namespace tarnwick::library::consent_test
