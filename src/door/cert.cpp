#include "door/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "substrate/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace tarnwick::door {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The library's reason for the last failure, for the person.
std::string ssl_reason(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

KeyPtr generate_p256() {
    KeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        return nullptr;
    }
    return KeyPtr(key);
}

bool add_names(X509* cert, const std::vector<std::string>& names) {
    NamesPtr list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    for (const auto& name : names) {
        GENERAL_NAME* entry = nullptr;
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
            entry = GENERAL_NAME_new();
            if (entry == nullptr) {
                ASN1_OCTET_STRING_free(ip);
                return false;
            }
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            ERR_clear_error();
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (dns == nullptr || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
                ASN1_IA5STRING_free(dns);
                return false;
            }
            entry = GENERAL_NAME_new();
            if (entry == nullptr) {
                ASN1_IA5STRING_free(dns);
                return false;
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        if (!sk_GENERAL_NAME_push(list.get(), entry)) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, 0) == 1;
}

template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes der_of(T* value) {
    const int size = Encode(value, nullptr);
    if (size <= 0) return {};
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* at = out.data();
    Encode(value, &at);
    return out;
}

Bytes cert_der(X509* cert) { return der_of<X509, i2d_X509>(cert); }

// The whole of `der` must be one certificate.
X509Ptr parse_cert(ByteView der) {
    const unsigned char* at = der.data();
    X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!cert || at != der.data() + der.size()) return nullptr;
    return cert;
}

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

KeyPtr parse_key(ByteView pkcs8) {
    const unsigned char* at = pkcs8.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(pkcs8.size())));
    if (!info || at != pkcs8.data() + pkcs8.size()) return nullptr;
    return KeyPtr(EVP_PKCS82PKEY(info.get()));
}

SecretBytes pkcs8_of(EVP_PKEY* key) {
    Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    Bytes der = der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(info.get());
    SecretBytes secret{ByteView(der)};
    secure_wipe(der.data(), der.size());
    return secret;
}

bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == SN_X9_62_prime256v1;
}

std::string base64url_of(ByteView bytes) { return base64url_encode(bytes); }

}  // namespace

std::uint64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

KeptCert::KeptCert(std::string cert_, std::string key_, std::uint64_t minted_)
    : cert(std::move(cert_)), key(std::move(key_)), minted(minted_) {}

KeptCert::~KeptCert() { secure_wipe(key.data(), key.size()); }

Result<KeptCert> KeptCert::mint(const std::vector<std::string>& names, std::uint64_t now) {
    KeyPtr key = generate_p256();
    if (!key) return fail(ErrorKind::internal, ssl_reason("generating the door's key pair failed"));
    X509Ptr cert(X509_new());
    if (!cert) return fail(ErrorKind::internal, ssl_reason("preparing the door's certificate failed"));

    std::uint8_t serial[16];
    random_fill(serial);
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_set = serial_number != nullptr && BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
    BN_free(serial_number);

    std::time_t at = static_cast<std::time_t>(now);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const bool built =
        serial_set && X509_set_version(cert.get(), 2) == 1 &&
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -static_cast<long>(k_cert_lead_secs), &at) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(k_cert_life_secs / 86400), 0, &at) !=
            nullptr &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("tarnwick door"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
        add_names(cert.get(), names);
    if (!built) return fail(ErrorKind::internal, ssl_reason("preparing the door's certificate failed"));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return fail(ErrorKind::internal, ssl_reason("signing the door's certificate failed"));
    }
    SecretBytes pkcs8 = pkcs8_of(key.get());
    if (pkcs8.empty()) return fail(ErrorKind::internal, ssl_reason("writing the door's key failed"));
    return KeptCert{base64url_of(cert_der(cert.get())), base64url_of(pkcs8.view()), now};
}

Result<std::pair<net::TlsIdentity, net::CertHash>> KeptCert::identity() const {
    auto der = base64url_decode(cert);
    if (!der) return fail(ErrorKind::invalid, "the door's certificate is not unpadded base64url");
    if (!parse_cert(*der)) return fail(ErrorKind::invalid, ssl_reason("the door's certificate does not parse"));
    auto key_der = base64url_decode(key);
    if (!key_der) return fail(ErrorKind::invalid, "the door's key is not unpadded base64url");
    SecretBytes secret{ByteView(*key_der)};
    secure_wipe(key_der->data(), key_der->size());
    if (!parse_key(secret.view())) return fail(ErrorKind::invalid, ssl_reason("the door's key does not load"));
    const net::CertHash hash = hail::crypto::sha256(*der);
    return std::pair{net::TlsIdentity{std::move(*der), std::move(secret)}, hash};
}

bool KeptCert::reusable(std::uint64_t now) const {
    if (now == 0) return true;
    if (now >= minted && now - minted >= k_cert_turnover_secs) return false;
    // The start of validity as the certificate itself states it.
    std::uint64_t start = minted > k_cert_lead_secs ? minted - k_cert_lead_secs : 0;
    if (auto der = base64url_decode(cert)) {
        if (X509Ptr parsed = parse_cert(*der)) {
            std::tm tm{};
            if (ASN1_TIME_to_tm(X509_get0_notBefore(parsed.get()), &tm) == 1) {
                const std::time_t t = timegm(&tm);
                start = t > 0 ? static_cast<std::uint64_t>(t) : 0;
            }
        }
    }
    return start <= now + k_cert_lead_secs;
}

std::string KeptCert::to_json() const {
    ordered_json j;
    j["cert"] = cert;
    j["key"] = key;
    j["minted"] = minted;
    std::string text = to_compact(j);
    secure_wipe(j["key"].get_ref<std::string&>().data(), key.size());
    return text;
}

Result<KeptCert> KeptCert::from_json(std::string_view text) {
    const json j = TRY(parse_json_strict(text));
    if (!j.is_object()) return fail(ErrorKind::invalid, "a kept certificate is a JSON object");
    for (const char* name : {"cert", "key", "minted"}) {
        if (!j.contains(name)) return fail(ErrorKind::invalid, std::string("missing field `") + name + "`");
    }
    if (!j["cert"].is_string() || !j["key"].is_string()) {
        return fail(ErrorKind::invalid, "`cert` and `key` of a kept certificate are strings");
    }
    if (!j["minted"].is_number_unsigned()) {
        return fail(ErrorKind::invalid, "`minted` of a kept certificate is a whole number of seconds");
    }
    return KeptCert{j["cert"].get<std::string>(), j["key"].get<std::string>(), j["minted"].get<std::uint64_t>()};
}

std::string hash_text(const net::CertHash& hash) { return base64url_encode(hash); }

std::string back_message(std::string_view text, std::uint64_t at) {
    return "hail/back/v1 " + std::string(text) + " " + std::to_string(at);
}

Result<std::string> prove_back(const KeptCert& kept, std::string_view text, std::uint64_t at) {
    auto key_der = base64url_decode(kept.key);
    if (!key_der) return fail(ErrorKind::invalid, "the door's key is not unpadded base64url");
    SecretBytes secret{ByteView(*key_der)};
    secure_wipe(key_der->data(), key_der->size());
    KeyPtr key = parse_key(secret.view());
    if (!key) return fail(ErrorKind::invalid, ssl_reason("the door's key"));
    if (!is_p256(key.get())) return fail(ErrorKind::invalid, "the door's key: not an ECDSA P-256 key");
    const std::string message = back_message(text, at);
    MdCtxPtr md(EVP_MD_CTX_new());
    std::size_t size = 0;
    Bytes sig;
    bool signed_ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestSign(md.get(), nullptr, &size, as_bytes(message).data(), message.size()) == 1;
    if (signed_ok) {
        sig.resize(size);
        signed_ok = EVP_DigestSign(md.get(), sig.data(), &size, as_bytes(message).data(), message.size()) == 1;
        sig.resize(size);
    }
    if (!signed_ok) return fail(ErrorKind::internal, ssl_reason("the door's key would not sign"));
    ordered_json proof;
    proof["at"] = at;
    proof["cert"] = kept.cert;
    proof["sig"] = base64url_encode(sig);
    return to_compact(proof);
}

std::optional<std::string> back_proved(std::string_view proof, std::string_view text, std::uint64_t now) {
    if (!json_text_problem(proof).empty()) return std::nullopt;
    auto parsed = parse_json(proof);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    const auto cert_field = j.find("cert");
    const auto sig_field = j.find("sig");
    const auto at_field = j.find("at");
    if (cert_field == j.end() || sig_field == j.end() || at_field == j.end()) return std::nullopt;
    if (!cert_field->is_string() || !sig_field->is_string() || !at_field->is_number_unsigned()) return std::nullopt;
    const auto der = base64url_decode(cert_field->get_ref<const std::string&>());
    const auto sig = base64url_decode(sig_field->get_ref<const std::string&>());
    if (!der || !sig) return std::nullopt;
    const std::uint64_t at = at_field->get<std::uint64_t>();
    if ((at > now ? at - now : now - at) > k_back_window_secs) return std::nullopt;
    X509Ptr cert = parse_cert(*der);
    if (!cert || X509_check_ca(cert.get()) != 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || !is_p256(key)) {
        ERR_clear_error();
        return std::nullopt;
    }
    const std::string message = back_message(text, at);
    MdCtxPtr md(EVP_MD_CTX_new());
    const bool verified = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                          EVP_DigestVerify(md.get(), sig->data(), sig->size(), as_bytes(message).data(),
                                           message.size()) == 1;
    ERR_clear_error();
    if (!verified) return std::nullopt;
    return hash_text(hail::crypto::sha256(*der));
}

}  // namespace tarnwick::door
