#pragma once
// A content hash as the sync state holds one for every file: 64 lower-case
// hexadecimal characters kept as their 32 bytes, where a string of them
// cost a block of its own beside the entry. Any other text (a state file
// written by hand may hold one) is kept as it is. Reads as its text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::store::sync {

class HashText {
public:
    HashText() = default;
    HashText(std::string_view text) { assign(text); }
    HashText(const std::string& text) { assign(text); }
    HashText(const char* text) { assign(text); }
    HashText(const HashText& other) { *this = other; }
    HashText(HashText&& other) noexcept { *this = std::move(other); }
    ~HashText() { let_go(); }
    HashText& operator=(const HashText& other);
    HashText& operator=(HashText&& other) noexcept;
    HashText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    HashText& operator=(const std::string& text) { return *this = std::string_view(text); }
    HashText& operator=(const char* text) { return *this = std::string_view(text); }

    std::string str() const;
    // The text without a string made for it: written into `room` when it
    // is kept as bytes, so it lasts as long as both.
    std::string_view text(std::array<char, 64>& room) const;
    operator std::string() const { return str(); }

    bool operator==(const HashText& other) const;
    bool operator==(std::string_view text) const;
    bool operator==(const std::string& text) const { return *this == std::string_view(text); }
    bool operator==(const char* text) const { return *this == std::string_view(text); }

private:
    void assign(std::string_view text);
    void let_go();
    static const std::string* empty_text();

    std::array<std::uint8_t, 32> bytes_{};
    // Null while the text is the hash in `bytes_`; else the text, owned
    // unless it is the one empty text shared by all (a pointer rather than
    // a flag beside it keeps an entry of the state in a smaller block).
    const std::string* other_ = empty_text();
};

}  // namespace tarnwick::store::sync
