/*
 * Wipes and compares secret bytes through libsodium; both assignments wipe the old contents before
 * taking new ones.
 */
#include "util/secret.hpp"

#include <sodium.h>

namespace tarnwick {

void secure_wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

bool constant_time_equal(const void* a, const void* b, std::size_t size) {
    return size == 0 || sodium_memcmp(a, b, size) == 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    // Without this test, self-assignment would wipe the very bytes it is about to copy.
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

bool SecretBytes::equals(const SecretBytes& other) const {
    // Sizes first, since the comparison reads the same count from both buffers.
    return bytes_.size() == other.bytes_.size() && constant_time_equal(bytes_.data(), other.bytes_.data(), bytes_.size());
}

void SecretBytes::wipe() {
    // Must precede `clear`, which leaves a size of zero and so nothing to wipe.
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace tarnwick
