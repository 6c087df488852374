// The LAN listener's identity: made once per address, the key private from
// its creation, a broken or foreign pair made anew, and the port setting.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "temp_folder.hpp"
#include "util/files.hpp"
#include "web/lan_tls.hpp"

namespace tarnwick::web::lan_tls_test {
namespace {

class LanTlsTest : public testing::TempFolderTest {
protected:
    std::string read(const char* name) { return read_file(temp() / name).value_or(""); }
};

TEST_F(LanTlsTest, MadeOnceForTheAddressWithAPrivateKey) {
    auto first = lan_identity(temp(), "192.168.1.20");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(read("lan-cert.pem").starts_with("# SAN:192.168.1.20\n-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(read("lan-key.pem").starts_with("-----BEGIN PRIVATE KEY-----")) << "PKCS#8";
    struct stat info {};
    ASSERT_EQ(::stat((temp() / "lan-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto again = lan_identity(temp(), "192.168.1.20");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cert_pem, first->cert_pem) << "reused byte for byte";
    EXPECT_EQ(again->key_pem, first->key_pem);

    auto moved = lan_identity(temp(), "192.168.1.2");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->key_pem, first->key_pem) << "another address, a new key";
    EXPECT_TRUE(read("lan-cert.pem").starts_with("# SAN:192.168.1.2\n"));
}

TEST_F(LanTlsTest, APairThatDoesNotLoadIsMadeAnew) {
    auto first = lan_identity(temp(), "10.99.0.2");
    ASSERT_TRUE(first);
    // A crash between the two writes of an older build: the certificate of
    // one pair beside the key of another.
    std::filesystem::create_directory(temp() / "other");
    auto other = lan_identity(temp() / "other", "10.99.0.2");
    ASSERT_TRUE(other);
    ASSERT_TRUE(write_whole(temp() / "lan-cert.pem", other->cert_pem));
    auto mended = lan_identity(temp(), "10.99.0.2");
    ASSERT_TRUE(mended);
    EXPECT_NE(mended->cert_pem, other->cert_pem);
    EXPECT_NE(mended->key_pem, first->key_pem);

    std::filesystem::remove(temp() / "lan-key.pem");
    auto without_key = lan_identity(temp(), "10.99.0.2");
    ASSERT_TRUE(without_key);
    EXPECT_NE(without_key->cert_pem, mended->cert_pem);
}

TEST_F(LanTlsTest, TheCertificateNamesTheAddressAndLocalhostOnly) {
    auto made = lan_identity(temp(), "10.99.0.2");
    ASSERT_TRUE(made);
    BIO* bio = BIO_new_mem_buf(made->cert_pem.data(), static_cast<int>(made->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_ip_asc(cert, "10.99.0.2", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(cert, "example.org", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(cert, "10.99.0.3", 0), 1);
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    EXPECT_STREQ(name, "/CN=tarnwick1 10.99.0.2");
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK) << "self-signed";
    X509_free(cert);
    BIO_free(bio);
}

TEST(HttpsPort, ReadsAPortOrLetsTheSystemChoose) {
    EXPECT_EQ(https_port("8443"), 8443);
    EXPECT_EQ(https_port("+8443"), 8443);
    EXPECT_EQ(https_port("abc"), 0);
    EXPECT_EQ(https_port("70000"), 0);
    EXPECT_EQ(https_port(""), 0);
    EXPECT_EQ(https_port("-1"), 0);
}

}  // namespace
}  // namespace tarnwick::web::lan_tls_test
