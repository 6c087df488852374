// The mark drawn by coverage: each pixel samples its square 16 x 16 times
// against the shapes, which gives the edges their soft levels.

#include "tray/item/art.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

namespace tarnwick::tray::item {
namespace {

// Draws four alpha masks by testing sample points against shapes, and turns a mask into RGBA bytes
// or SVG text. draw() combines up to three shapes by way of coverage() and byte_of(), and the
// Masks constructor runs it on the first call of mask(). After that the masks don't change, so
// callers share them by reference. art() and svg_of() work from mask bytes alone, which keeps
// pixels and theme files in step.
constexpr int k_samples = 16;
constexpr double k_centre = 18.0;  // the ring spans pixels 1 to 34
constexpr double k_outer = 16.8;
constexpr double k_stroke = 3.0;
constexpr double k_inner = k_outer - k_stroke;
// The S: two half rings whose middle lines meet the ring's inner edge.
constexpr double k_curve = (k_inner + k_stroke / 2) / 2 - 0.05;

using Shape = std::function<bool(double, double)>;

double distance(double x, double y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

// The ring test comes first: r from 13.8 to 16.8 is in the mark, and nothing further out is.
// Inside it, the S takes the left half of a circle around y 10.4 and the right half of one around
// y 25.6, both of radius 7.6, so the halves join at the centre (18, 18).
bool in_mark(double x, double y) {
    const double r = distance(x, y, k_centre, k_centre);
    if (r <= k_outer && r >= k_inner) return true;
    if (r >= k_inner) return false;
    const double upper = distance(x, y, k_centre, k_centre - k_curve);
    const double lower = distance(x, y, k_centre, k_centre + k_curve);
    if (x <= k_centre && std::abs(upper - k_curve) <= k_stroke / 2) return true;
    if (x >= k_centre && std::abs(lower - k_curve) <= k_stroke / 2) return true;
    return false;
}

// The waiting dot: columns 24 to 33, rows 2 to 11, with a clear gap.
constexpr double k_dot_x = 29.0, k_dot_y = 7.0, k_dot = 5.0, k_dot_gap = 7.0;
bool in_dot(double x, double y) { return distance(x, y, k_dot_x, k_dot_y) <= k_dot; }
bool in_dot_gap(double x, double y) { return distance(x, y, k_dot_x, k_dot_y) <= k_dot_gap; }

// The exclamation mark: columns 24 to 27, rows 20 to 31, the ring cleared
// around it.
bool in_bang(double x, double y) {
    const bool bar = x >= 24.2 && x <= 27.8 && y >= 20.2 && y <= 27.3;
    const bool point = distance(x, y, 26.0, 30.0) <= 1.9;
    return bar || point;
}
bool in_bang_gap(double x, double y) { return x >= 22.3 && x <= 29.7 && y >= 20.0 && y <= 33.7; }

double coverage(int column, int row, const Shape& shape) {
    int hits = 0;
    // Samples sit in the middle of their cells, from 0.03125 to 0.96875 into the pixel. With 128
    // of the 256 inside, the result is 0.5, which byte_of() rounds from 127.5 to 128.
    for (int i = 0; i < k_samples; ++i)
        for (int j = 0; j < k_samples; ++j)
            if (shape(column + (i + 0.5) / k_samples, row + (j + 0.5) / k_samples)) ++hits;
    return static_cast<double>(hits) / (k_samples * k_samples);
}

std::uint8_t byte_of(double amount) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(amount, 0.0, 1.0) * 255.0));
}

Mask draw(const Shape& keep, const Shape& clear, const Shape& add) {
    Mask out{};
    for (int y = 0; y < k_side; ++y)
        for (int x = 0; x < k_side; ++x) {
            // An empty `clear` takes nothing away. The added shape joins by maximum, not by sum,
            // so an overlap can't go past full cover.
            const double base = coverage(x, y, keep) * (1.0 - (clear ? coverage(x, y, clear) : 0.0));
            const double extra = add ? coverage(x, y, add) : 0.0;
            out[static_cast<std::size_t>(y * k_side + x)] = byte_of(std::max(base, extra));
        }
    return out;
}

struct Masks {
    std::array<Mask, 4> of;
    Masks() {
        of[0] = draw(in_mark, nullptr, nullptr);
        of[1] = draw(in_mark, in_dot_gap, in_dot);
        of[2] = draw(in_mark, in_bang_gap, in_bang);
        of[3] = of[2];
        // The dot's gap ends at y 14 and the bang's gap starts at y 20, so a cut after row 17 goes
        // through neither. The first 18 * 36 = 648 bytes come from the waiting mask, the rest from
        // the testing one.
        constexpr std::size_t k_top_rows = 18;
        std::copy_n(of[1].begin(), k_top_rows * k_side, of[3].begin());
    }
};

}  // namespace

const Mask& mask(Variant variant) {
    static const Masks masks;
    // The index is the enumerator's value, so the order of Variant must match the order in which
    // Masks fills its array.
    return masks.of[static_cast<std::size_t>(variant)];
}

std::string_view icon_name(Variant variant) {
    switch (variant) {
        case Variant::plain:
            return "tarnwick-symbolic";
        case Variant::waiting:
            return "tarnwick-waiting-symbolic";
        case Variant::testing:
            return "tarnwick-testing-symbolic";
        case Variant::testing_waiting:
            return "tarnwick-testing-waiting-symbolic";
    }
    return "tarnwick-symbolic";
}

std::vector<std::uint8_t> art(std::span<const std::uint8_t> mask, std::uint8_t gray) {
    std::vector<std::uint8_t> out;
    out.reserve(mask.size() * 4);
    for (auto a : mask) out.insert(out.end(), {gray, gray, gray, a});
    return out;
}

// 255 gives 263 / 16 = 16, 8 gives 1 and 7 gives 0, so the result stays within 0 to 16.
int level_of(std::uint8_t value) { return (value + 8) / 16; }

std::string svg_of(const Mask& mask) {
    constexpr int k_levels = 16;
    std::string out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"36\" height=\"36\" viewBox=\"0 0 36 36\">\n"
        "<style id=\"current-color-scheme\">.ColorScheme-Text{color:#bebebe;}</style>\n";
    for (int level = 1; level <= k_levels; ++level) {
        std::string d;
        for (int y = 0; y < k_side; ++y)
            for (int x = 0; x < k_side; ++x)
                if (level_of(mask[static_cast<std::size_t>(y * k_side + x)]) == level)
                    d += "M" + std::to_string(x) + " " + std::to_string(y) + "h1v1h-1z";
        out += "<path class=\"ColorScheme-Text\" fill=\"currentColor\"";
        // Level 16 is opaque and needs no attribute. to_chars ignores the locale, so level 8 is
        // written 0.5 with a point, as SVG requires.
        if (level < k_levels) {
            char number[32];
            const auto written = std::to_chars(number, number + sizeof number, level / 16.0);
            out += " fill-opacity=\"" + std::string(number, written.ptr) + "\"";
        }
        out += " d=\"" + d + "\"/>\n";
    }
    out += "</svg>\n";
    return out;
}

}  // namespace tarnwick::tray::item
