#pragma once
// The icon's art: four 36 x 36 alpha masks (the plain mark, the mark with
// its waiting dot, and the two test-build variants), the RGBA pixels of a
// mask, and the SVG file of the icon theme derived from each mask, so that
// a panel drawing the themed icon and one drawing pixels show the same
// picture.
//
// Pure; the masks are drawn once, on first use, from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tray/item/rows.hpp"

namespace tarnwick::tray::item {

inline constexpr std::size_t k_mask_bytes = k_side * k_side;
using Mask = std::array<std::uint8_t, k_mask_bytes>;

enum class Variant : std::uint8_t { plain, waiting, testing, testing_waiting };
inline constexpr std::array<Variant, 4> k_variants = {Variant::plain, Variant::waiting, Variant::testing,
                                                      Variant::testing_waiting};

const Mask& mask(Variant variant);
// "tarnwick-symbolic", "tarnwick-waiting-symbolic", ...
std::string_view icon_name(Variant variant);

// Each mask byte a becomes gray, gray, gray, a.
std::vector<std::uint8_t> art(std::span<const std::uint8_t> mask, std::uint8_t gray);

// A mask value's opacity level out of 16, halves going up; 0 is left out.
int level_of(std::uint8_t value);
// The theme's SVG text of a mask: one path of unit squares per level.
std::string svg_of(const Mask& mask);

}  // namespace tarnwick::tray::item
