#pragma once
// Links that another device must open, drawn as QR codes: block characters
// for the terminal, an SVG image for the owner's pages. Error correction
// level L, the mode and the smallest version that holds the text chosen by
// libqrencode. Pure; any thread.

#include <string>
#include <string_view>

namespace tarnwick::daemon {

// A newline, one line per module row (two FULL BLOCKs for a dark module,
// two spaces for a light one, a quiet zone of 4 modules around), and a
// final newline; empty when the text does not fit any version.
std::string qr_text(std::string_view text);
// An SVG of (w + 8) · s pixels square, s = ceil(240 / (w + 8)): dark squares
// on a light background; empty when the text does not fit any version.
std::string qr_svg(std::string_view text);

}  // namespace tarnwick::daemon
