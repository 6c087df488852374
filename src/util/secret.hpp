#pragma once
// Secret bytes (seeds, keys, tokens) wipe themselves when dropped and have no
// printing operator, so they cannot reach a log line by accident.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// Overwrites the bytes with zeros by a write the optimiser may not remove.
void secure_wipe(void* data, std::size_t size);

// A fixed-size secret, e.g. a 32-byte seed or key.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> from) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { secure_wipe(bytes_.data(), N); }

    std::span<const std::uint8_t, N> view() const { return bytes_; }
    std::span<std::uint8_t, N> mut() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    // Constant-time comparison.
    bool equals(const SecretArray& other) const;

private:
    std::array<std::uint8_t, N> bytes_;
};

bool constant_time_equal(const void* a, const void* b, std::size_t size);

template <std::size_t N>
bool SecretArray<N>::equals(const SecretArray& other) const {
    return constant_time_equal(bytes_.data(), other.bytes_.data(), N);
}

// A secret of any length.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    std::span<const std::uint8_t> view() const { return bytes_; }
    std::span<std::uint8_t> mut() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    bool equals(const SecretBytes& other) const;

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tarnwick
