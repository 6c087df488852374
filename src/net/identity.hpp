#pragma once
// A server's TLS identity as the transport takes it: one self-signed
// certificate and its private key, both DER. Plain values; no locks.

#include <array>
#include <cstdint>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tarnwick::net {

// The SHA-256 of a certificate's DER, by which clients pin it.
using CertHash = std::array<std::uint8_t, 32>;

struct TlsIdentity {
    Bytes cert_der;
    SecretBytes key_pkcs8;  // PKCS#8 DER
};

}  // namespace tarnwick::net
