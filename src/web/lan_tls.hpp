#pragma once
// The LAN listener's identity: a self-signed ECDSA P-256 certificate for
// the LAN address (and "localhost"), kept in the profile folder as
// `lan-cert.pem` (a first line "# SAN:<address>", then the PEM) and
// `lan-key.pem` (PKCS#8, mode 0600 from its creation).
//
// The key is written before the certificate and each file is replaced
// whole, so a crash leaves either the old pair or a new key without its
// certificate, and a pair that does not load together is made anew.
// Blocks on the disk; call at start-up.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "web/server.hpp"

namespace tarnwick::web {

Result<TlsIdentity> lan_identity(const std::filesystem::path& profile, std::string_view address);

// `TARNWICK1_HTTPS_PORT`: 0 to 65535, a leading '+' allowed; else 0.
std::uint16_t https_port(std::string_view text);

}  // namespace tarnwick::web
