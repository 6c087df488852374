/*
 * Turns text into a grid of modules with libqrencode and draws it as block characters or as an SVG
 * path. Both drawings start from `encode`, return an empty string when it gives no symbol, and add
 * the quiet zone themselves, since the grid holds only the symbol.
 */
#include "daemon/qr.hpp"

#include <qrencode.h>

#include <memory>
#include <optional>
#include <vector>

namespace tarnwick::daemon {
namespace {

constexpr int k_quiet = 4;

struct Symbol {
    int width = 0;
    std::vector<bool> dark;  // row by row
    // No bounds check: both indices must lie in [0, width). At width 21, row 2 and column 3 give
    // cell 45.
    bool at(int row, int column) const {
        return dark[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column)];
    }
};

struct CodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::optional<Symbol> encode(std::string_view text) {
    std::unique_ptr<QRcode, CodeFree> code;
    // A C string ends at its first NUL, which would cut the text short, so text holding one goes
    // through the call that takes a length.
    if (text.find('\0') == std::string_view::npos) {
        // Lets the generator pick the mode of each stretch of the text.
        const std::string c_text(text);
        code.reset(QRcode_encodeString(c_text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    } else {
        code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, QR_ECLEVEL_L));
    }
    if (!code) return std::nullopt;
    Symbol symbol;
    symbol.width = code->width;
    const auto cells = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.dark.reserve(cells);
    // Only the lowest bit tells dark from light; the others are flags on the module's role.
    for (std::size_t i = 0; i < cells; ++i) symbol.dark.push_back((code->data[i] & 1) != 0);
    return symbol;
}

}  // namespace

std::string qr_text(std::string_view text) {
    const auto symbol = encode(text);
    if (!symbol) return {};
    const int side = symbol->width + 2 * k_quiet;
    std::string out = "\n";
    for (int row = 0; row < side; ++row) {
        if (row > 0) out += '\n';
        for (int column = 0; column < side; ++column) {
            const int r = row - k_quiet;
            const int c = column - k_quiet;
            // The range tests come first: in the quiet zone `r` or `c` lies outside the symbol,
            // where `at` must not be called.
            const bool dark = r >= 0 && c >= 0 && r < symbol->width && c < symbol->width && symbol->at(r, c);
            out += dark ? "\u2588\u2588" : "  ";
        }
    }
    return out + "\n";
}

std::string qr_svg(std::string_view text) {
    const auto symbol = encode(text);
    if (!symbol) return {};
    const int modules = symbol->width + 2 * k_quiet;
    // Rounds up so the side is at least 240: width 21 gives 29 modules, s = 9 and a side of 261.
    const int s = (240 + modules - 1) / modules;
    const std::string size = std::to_string(modules * s);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size + "\" height=\"" +
                      size + "\" viewBox=\"0 0 " + size + " " + size + "\">";
    out += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    const std::string step = std::to_string(s);
    // Each dark module is one closed square in a shared path; at s = 9 the top left one is "M36
    // 36h9v9h-9z".
    for (int row = 0; row < symbol->width; ++row)
        for (int column = 0; column < symbol->width; ++column)
            if (symbol->at(row, column))
                out += "M" + std::to_string((column + k_quiet) * s) + " " + std::to_string((row + k_quiet) * s) + "h" +
                       step + "v" + step + "h-" + step + "z";
    return out + "\"/></svg>";
}

}  // namespace tarnwick::daemon
