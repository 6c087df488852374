/*
 * Keeps a text in one of two forms, told apart by other_: null means the 32 bytes are the text,
 * anything else points at the text itself. assign picks the form, and the readers and comparisons
 * branch on it. Because 64 lower-case hex digits are stored as bytes whenever they come in, the
 * same text never exists in both forms.
 */
#include "store/hash_text.hpp"

#include <utility>

namespace tarnwick::store::sync {
namespace {

constexpr char k_digits[] = "0123456789abcdef";

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: its text would not come back the same
}

}  // namespace

// The address matters as well as the content: let_go and the copy compare against it to know what
// must not be deleted.
const std::string* HashText::empty_text() {
    static const std::string empty;
    return &empty;
}

void HashText::let_go() {
    if (other_ != nullptr && other_ != empty_text()) delete other_;
    other_ = empty_text();
}

HashText& HashText::operator=(const HashText& other) {
    if (this == &other) return *this;
    // Letting go first leaves a valid empty text behind should the allocation below throw.
    let_go();
    bytes_ = other.bytes_;
    if (other.other_ == nullptr || other.other_ == empty_text()) other_ = other.other_;
    else other_ = new std::string(*other.other_);
    return *this;
}

HashText& HashText::operator=(HashText&& other) noexcept {
    if (this == &other) return *this;
    let_go();
    bytes_ = other.bytes_;
    // The source becomes the empty text, not null, which would make it read as a hash.
    other_ = std::exchange(other.other_, empty_text());
    return *this;
}

void HashText::assign(std::string_view text) {
    std::array<std::uint8_t, 32> bytes{};
    bool hex = text.size() == 64;
    for (std::size_t i = 0; i < 32 && hex; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        hex = high >= 0 && low >= 0;
        // "0f" gives 0 << 4 | 15 = 15. After a bad digit the loop ends and the bytes are dropped.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    // Made before the old text goes: `text` may be a view of it.
    const std::string* other = hex ? nullptr : text.empty() ? empty_text() : new std::string(text);
    let_go();
    bytes_ = hex ? bytes : std::array<std::uint8_t, 32>{};
    other_ = other;
}

std::string_view HashText::text(std::array<char, 64>& room) const {
    if (other_ != nullptr) return *other_;
    for (std::size_t i = 0; i < 32; ++i) {
        room[2 * i] = k_digits[bytes_[i] >> 4];
        room[2 * i + 1] = k_digits[bytes_[i] & 15];
    }
    return {room.data(), room.size()};
}

std::string HashText::str() const {
    std::array<char, 64> room;
    return std::string(text(room));
}

bool HashText::operator==(const HashText& other) const {
    // Different forms mean different texts, so no conversion is needed.
    if ((other_ == nullptr) != (other.other_ == nullptr)) return false;
    return other_ == nullptr ? bytes_ == other.bytes_ : *other_ == *other.other_;
}

bool HashText::operator==(std::string_view text) const {
    if (other_ != nullptr) return text == *other_;
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i)
        if (text[2 * i] != k_digits[bytes_[i] >> 4] || text[2 * i + 1] != k_digits[bytes_[i] & 15]) return false;
    return true;
}

}  // namespace tarnwick::store::sync
