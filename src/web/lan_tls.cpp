/*
 * Keeps one self-signed TLS identity for a LAN address as two PEM files in the profile folder, and
 * parses an HTTPS port from text. `lan_identity` returns the stored pair while its marker line
 * names the address asked for and the key fits the certificate; otherwise it has a new pair made
 * and overwrites both files.
 */
#include "web/lan_tls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <memory>

#include "util/files.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_cert_file = "lan-cert.pem";
constexpr std::string_view k_key_file = "lan-key.pem";

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
    // The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied
    // by length while the BIO still lives.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Whether the two texts make one TLS identity: both parse and the key is
// the certificate's.
bool loads_together(const std::string& cert_pem, const std::string& key_pem) {
    Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!cert_bio || !key_bio) return false;
    // The PEM reader skips text ahead of the BEGIN line, so the "# SAN:" marker in front of the
    // certificate does not disturb it.
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

bool set_time(ASN1_TIME* field, const char* when) { return ASN1_TIME_set_string_X509(field, when) == 1; }

Result<TlsIdentity> make_identity(std::string_view address) {
    const auto fault = [](std::string_view what) {
        return fail(ErrorKind::internal, "making the LAN certificate: " + std::string(what));
    };
    Key key(EVP_EC_gen("P-256"));
    if (!key) return fault("no P-256 key");
    Cert cert(X509_new());
    if (!cert) return fault("no certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    if (!set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !set_time(X509_getm_notAfter(cert.get()), "20990101000000Z"))
        return fault("validity");
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string common = "tarnwick1 " + std::string(address);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    // The issuer is the certificate's own subject, which with the signature by its own key makes
    // it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string names = "IP:" + std::string(address) + ",DNS:localhost";
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    if (!san) return fault("the address is not an IP address");
    // Adding copies the extension, so `san` is still ours to free.
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fault("signing");

    Bio cert_out(BIO_new(BIO_s_mem()));
    Bio key_out(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key's PEM is unencrypted; its privacy rests on the file mode
    // `lan_identity` writes it with.
    if (!PEM_write_bio_X509(cert_out.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return fault("writing PEM");
    return TlsIdentity{"# SAN:" + std::string(address) + "\n" + bio_text(cert_out.get()), bio_text(key_out.get())};
}

}  // namespace

Result<TlsIdentity> lan_identity(const std::filesystem::path& profile, std::string_view address) {
    const auto cert_path = profile / k_cert_file;
    const auto key_path = profile / k_key_file;
    auto cert = read_file(cert_path);
    auto key = read_file(key_path);
    const std::string first = "# SAN:" + std::string(address) + "\n";
    // A file that cannot be read counts as no identity and leads to a new pair. So does a new key
    // beside an old certificate, as left when the second write below fails.
    if (cert && key && cert->starts_with(first) && loads_together(*cert, *key))
        return TlsIdentity{std::move(*cert), std::move(*key)};
    TlsIdentity made = TRY(make_identity(address));
    // The key first, private from its first byte; then its certificate.
    WriteOptions secret;
    secret.mode = 0600;
    TRY(write_whole(key_path, made.key_pem, secret));
    TRY(write_whole(cert_path, made.cert_pem));
    return made;
}

// Gives 0 for whatever is not a port: "8443" and "+8443" give 8443, while "", "80x" and "70000"
// give 0. A literal "0" gives 0 too, so callers cannot tell it from bad text.
std::uint16_t https_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    unsigned value = 0;
    // `from_chars` takes no plus sign, hence the strip above, and stops quietly at the first
    // non-digit, hence the check that it reached the end.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

}  // namespace tarnwick::web
