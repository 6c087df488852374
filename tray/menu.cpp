// The menu's rows and the icon's frames.

#include "tray/menu.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/keeper.hpp"
#include "tray/item/art.hpp"
#include "tray/supervisor.hpp"

namespace tarnwick::tray {
namespace {

using item::Check;
using item::Plain;
using item::Separator;
using Kind = Act::Kind;

// Builds the menu as a list of rows and draws the icon one frame at a time. build_menu gathers
// profile names, labels and running states from the supervisor and hands them to menu_rows, which
// works only from its arguments. Rows that can be chosen carry an Act, while rows built with
// nullopt only inform. For the icon, Phase::frame turns elapsed time into scale, opacity and turn,
// and picture resamples the art with them. Nothing is kept between calls, so the caller holds the
// Phase and its start time.
constexpr std::uint8_t k_gray = 128;
constexpr double k_pulse_period = 1.4;  // seconds
constexpr double k_settle = 0.35;
constexpr double k_busy_turn = 2.0;
// Seconds of shrinking. Phase::frame passes 2 * t to the easing, so this has to stay the
// reciprocal of that 2 for the shrink to be complete when the pulse takes over.
constexpr double k_close_shrink = 0.5;
constexpr double k_still = 0.999;

Act act(Kind kind) { return Act{kind, {}}; }

// The kind of claim follows from what it carries, with agent tested before tap, so a claim with
// both reads as an agent's.
void claim_rows(Rows& rows, const PendingClaim& claim) {
    const std::string word = mark_word(claim.mark);
    std::string heading, answer;
    if (claim.agent && !claim.ask) {
        heading = *claim.agent + " (an MCP agent) wants to manage your frames";
        answer = "  Allow " + *claim.agent + ": make, place, open and close frames, read and write their tables";
    } else if (claim.agent && claim.ask) {
        heading = claim.ask->tier == "open"
                      ? *claim.agent + " wants to publish “" + claim.ask->name + "”: anyone with the link could open it"
                      : *claim.agent + " wants to make “" + claim.ask->name + "” members only";
        answer = "  Allow this once";
    } else if (claim.tap) {
        heading = "Your " + claim.looks_like.value_or("device") + " (" + word + ") restarted and asks for its key";
        answer = "  Hand it its key";
    } else {
        heading = "A device showing " + claim.mark + " wants to be you" +
                  (claim.looks_like ? " (looks like your " + *claim.looks_like + ")" : "");
        answer = "  Accept " + claim.mark + ", and let it open your home";
    }
    rows.emplace_back(Plain{heading, std::nullopt});
    // A daemon's claim that is not a tap sets the prepared answer aside and offers two levels,
    // shared device or own device. With shared_only the second is a row without an act, so it
    // cannot be picked.
    if (!claim.daemon || claim.tap) {
        rows.emplace_back(Plain{answer, act(Kind::accept)});
    } else {
        rows.emplace_back(Plain{"  Accept as a shared device (a server): it holds nothing that cannot be taken back",
                                act(Kind::accept)});
        if (claim.shared_only)
            rows.emplace_back(
                Plain{"  It can only be a shared device: it has nowhere safe to keep your account", std::nullopt});
        else
            rows.emplace_back(Plain{"  Accept " + word + " as mine…", act(Kind::accept_as_mine)});
    }
    if (claim.agent && claim.ask)
        rows.emplace_back(
            Plain{"  Always allow " + *claim.agent + " to change who can open a space", act(Kind::accept_always)});
    rows.emplace_back(Plain{"  Decline", act(Kind::decline)});
    rows.emplace_back(Separator{});
}

// The progress row has no act, so a second update cannot be started from it; a failure brings the
// update act back under the reason.
void offer_rows(Rows& rows, const Offer& offer) {
    switch (offer.state) {
        case Offer::State::offered:
            rows.emplace_back(Plain{"Update to Tarnwick " + offer.version + "…", act(Kind::update)});
            break;
        case Offer::State::progress:
            rows.emplace_back(Plain{offer.text, std::nullopt});
            break;
        case Offer::State::failed:
            rows.emplace_back(Plain{"The update didn't finish: " + offer.text, std::nullopt});
            rows.emplace_back(Plain{"Try again: update to Tarnwick " + offer.version + "…", act(Kind::update)});
            break;
    }
    rows.emplace_back(Separator{});
}

// A start later than now counts as zero, which gives the phase's first frame. Whole seconds and
// the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5.
double seconds_since(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    const auto passed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
    if (passed <= 0) return 0;
    return static_cast<double>(passed / 1'000'000'000) + static_cast<double>(passed % 1'000'000'000) / 1e9;
}

// Fast at first, then slowing: x = 0.5 gives 1 - 0.125 = 0.875. The cap holds the result at 1 once
// the time is up.
double cubic_out(double x) { return 1 - std::pow(1 - std::min(1.0, x), 3); }
// Starts at its peak: t = 0 gives 1, and t = 0.7, half a period, gives 0.
double pulse(double t) { return 0.5 + 0.5 * std::cos(2 * std::numbers::pi * t / k_pulse_period); }

// The clamp comes before the narrowing; without it 255.6 would round to 256 and wrap to 0.
std::uint8_t held_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

std::string mark_word(const std::string& mark) {
    const auto first = mark.find(' ');
    if (first == std::string::npos) return mark;
    const auto second = mark.find(' ', first + 1);
    // In "a bc d" the spaces are at 1 and 4, so 4 - 1 - 1 = 2 characters from index 2 give "bc".
    return mark.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

Rows menu_rows(const std::optional<PendingClaim>& claim, std::uint64_t still_opening, bool onboarded,
               const std::optional<Offer>& offer, const std::vector<ProfileRow>& profiles,
               const std::string& current) {
    Rows rows;
    if (claim) claim_rows(rows, *claim);
    if (offer) offer_rows(rows, *offer);
    if (still_opening != 0) {
        rows.emplace_back(Plain{"Starting…", std::nullopt});
        rows.emplace_back(Separator{});
    }
    if (onboarded) {
        rows.emplace_back(Plain{"Open Tarnwick", act(Kind::open)});
        // A single profile leaves nothing to switch to. The row shows the label, but its act
        // carries the name, which is what the supervisor knows the profile by.
        if (profiles.size() >= 2) {
            rows.emplace_back(Separator{});
            for (const auto& p : profiles)
                rows.emplace_back(Check{p.label + " · " + (p.running ? "running" : "not running"),
                                        Act{Kind::switch_to, p.name}, p.name == current});
        }
    } else {
        rows.emplace_back(Plain{"Finish setting up Tarnwick…", act(Kind::finish_setup)});
    }
    rows.emplace_back(Separator{});
    rows.emplace_back(Plain{"Quit Tarnwick", act(Kind::quit)});
    return rows;
}

Rows build_menu(const Supervisor& s, const std::optional<PendingClaim>& claim, std::uint64_t still_opening,
                bool onboarded, const std::optional<Offer>& offer) {
    std::vector<ProfileRow> profiles;
    if (onboarded) {
        const auto names = s.profiles();
        // Labels are read only when there are rows to show them on.
        if (names.size() >= 2) {
            std::vector<std::pair<std::string, std::filesystem::path>> folders;
            for (const auto& name : names) folders.emplace_back(name, s.folder_of(name));
            const auto labels = keeper::profile_labels(folders);
            // Labels belong to names by position; a name beyond the end of the labels is shown as
            // itself.
            for (std::size_t i = 0; i < names.size(); ++i)
                profiles.push_back({names[i], i < labels.size() ? labels[i] : names[i], s.is_running(names[i])});
        }
    }
    return menu_rows(claim, still_opening, onboarded, offer, profiles, s.current);
}

Rows closing_menu(std::string text) { return {Plain{std::move(text), std::nullopt}}; }

Frame Phase::frame(std::chrono::steady_clock::time_point now) const {
    const double t = seconds_since(since, now);
    const double v = value;
    switch (kind) {
        case Kind::starting: {
            const double c = pulse(t);
            return {static_cast<float>(0.5 + 0.16 * c), static_cast<float>(0.55 + 0.25 * c), 0};
        }
        case Kind::settling: {
            // With v = 0.6, half of the settling time gives e = 0.875 and a scale of 0.6 + 0.4 *
            // 0.875 = 0.95.
            const double e = cubic_out(t / k_settle);
            return {static_cast<float>(v + (1 - v) * e), static_cast<float>(0.8 + 0.2 * e), 0};
        }
        case Kind::idle:
            return {};
        case Kind::busy: {
            // Only the fraction of a turn is kept: t = 5 makes 2.5 turns, so 0.5.
            const double turns = t / k_busy_turn;
            return {1, 1, static_cast<float>(turns - std::floor(turns))};
        }
        case Kind::closing: {
            // The icon shrinks to 0.6 and fades to 0.55 while it finishes its turn: v = 0.3 runs
            // on to 1, and a whole v stays put. The pulse below starts at the same 0.6 and 0.55,
            // so the change does not show as a jump.
            if (t < k_close_shrink) {
                const double f = cubic_out(2 * t);
                return {static_cast<float>(1 - 0.4 * f), static_cast<float>(1 - 0.45 * f),
                        static_cast<float>(v + (std::ceil(v) - v) * f)};
            }
            const double d = pulse(t - k_close_shrink);
            return {static_cast<float>(0.5 + 0.1 * d), static_cast<float>(0.4 + 0.15 * d), 0};
        }
    }
    return {};
}

Picture picture(const Phase& phase, bool waiting, std::chrono::steady_clock::time_point now) {
    const Frame f = phase.frame(now);
    const auto variant = waiting ? item::Variant::waiting : item::Variant::plain;
    const auto source = item::art(item::mask(variant), k_gray);
    Picture out;
    out.side = item::k_side;
    if (phase.kind == Phase::Kind::idle) out.name = std::string(item::icon_name(variant));
    // With nothing visible to scale, fade or rotate, the art goes out untouched, which spares the
    // resampling and keeps it sharp.
    if (f.scale >= k_still && f.opacity >= k_still && f.turn == std::floor(f.turn)) {
        out.pixels = source;
        return out;
    }
    constexpr int side = item::k_side;
    // Pixel indices run from 0 to 35, so the centre is 35 / 2. It must change together with
    // k_side.
    constexpr double middle = 17.5;
    out.pixels.assign(source.size(), 0);
    const double theta = 2 * std::numbers::pi * f.turn;
    const double cos_t = std::cos(theta), sin_t = std::sin(theta);
    // Points outside the art read as transparent, so the blending below can reach past the edges.
    auto at = [&](int x, int y, int channel) -> double {
        if (x < 0 || y < 0 || x >= side || y >= side) return 0;
        return source[static_cast<std::size_t>((y * side + x) * 4 + channel)];
    };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Goes backwards from each output pixel to the point of the art that lands on it, so
            // the output gets no holes. At scale 0.5 without a turn, x = 26 comes from 8.5 / 0.5 +
            // 17.5 = 34.5.
            const double u = (x - middle) / f.scale, w = (y - middle) / f.scale;
            const double sx = cos_t * u + sin_t * w + middle;
            const double sy = cos_t * w - sin_t * u + middle;
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            // Bilinear weights, which add up to 1; a point halfway between pixels both ways takes
            // 0.25 from each neighbour.
            const double weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            const int xs[4] = {x0, x0 + 1, x0, x0 + 1};
            const int ys[4] = {y0, y0, y0 + 1, y0 + 1};
            double alpha = 0;
            double colour[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                // Colour is weighted by alpha too and divided by the summed alpha below, so the
                // colour stored in transparent neighbours does not bleed into the edges.
                const double a = at(xs[k], ys[k], 3);
                alpha += weights[k] * a;
                for (int c = 0; c < 3; ++c) colour[c] += weights[k] * at(xs[k], ys[k], c) * a;
            }
            auto* pixel = &out.pixels[static_cast<std::size_t>((y * side + x) * 4)];
            // Leaves the pixel at the zeros set by assign, and keeps the division below from
            // dividing by zero.
            if (alpha <= 0) continue;
            for (int c = 0; c < 3; ++c) pixel[c] = held_byte(colour[c] / alpha);
            pixel[3] = held_byte(alpha * f.opacity);
        }
    return out;
}

Picture picture(const Phase& phase, bool waiting) { return picture(phase, waiting, std::chrono::steady_clock::now()); }

}  // namespace tarnwick::tray
