// Loading CA certificates into the default TLS configuration.

#include "qt-svclib/workers/net/ssl_certificates.h"

#include "qt-svclib/network/net_settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace {

using namespace Corvanta::Common::Net;

// A self-signed CA certificate valid from notBefore to notAfter (seconds
// relative to now), in PEM.
std::string makeCertificate(const char* commonName, long notBefore, long notAfter)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(CaCertificates, AppendsEveryCertificateOfTheFileAndCountsExpiredOnes)
{
    Corvanta::Test::TempDir dir;
    const std::string bundle = "# comment line before a certificate\n" + makeCertificate("Valid CA", -3600, 86400) +
                               "# another\n" + makeCertificate("Old CA", -86400 * 10, -86400);
    const QString path = QString::fromStdString(dir.write("bundle.pem", bundle));

    const int before = defaultCaCertificateCount();
    const CaCertificatesLoadResult first = addCaCertificatesFromFile(path);
    EXPECT_FALSE(first.openFailed);
    EXPECT_EQ(first.total, 2);
    EXPECT_EQ(first.expired, 1);
    EXPECT_EQ(first.added, 2);
    EXPECT_EQ(defaultCaCertificateCount(), before + 2);

    // No check for duplicates: a second load appends them again.
    const CaCertificatesLoadResult second = addCaCertificatesFromFile(path);
    EXPECT_EQ(second.added, 2);
    EXPECT_EQ(defaultCaCertificateCount(), before + 4);
}

TEST(CaCertificates, UnreadableOrCertificateLessFilesAddNothing)
{
    Corvanta::Test::TempDir dir;
    {
        Corvanta::Test::LogCapture log;
        const CaCertificatesLoadResult missing = addCaCertificatesFromFile(QString::fromStdString(dir.file("none")));
        EXPECT_TRUE(missing.openFailed);
        EXPECT_EQ(missing.total + missing.expired + missing.added, 0);
        EXPECT_TRUE(log.contains("Error opening certificates file: ")) << log.text();
    }
    for (const char* content : {"", "just text\n-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"}) {
        const int before = defaultCaCertificateCount();
        const CaCertificatesLoadResult r = addCaCertificatesFromFile(QString::fromStdString(dir.write("f", content)));
        EXPECT_FALSE(r.openFailed);
        EXPECT_EQ(r.total, 0);
        EXPECT_EQ(r.added, 0);
        EXPECT_EQ(defaultCaCertificateCount(), before);
    }
}

TEST(CaCertificates, BuiltInBundleIsLoadedWhole)
{
    const int before = defaultCaCertificateCount();
    const CaCertificatesLoadResult bundle = addCaBundleCertificates();
    EXPECT_FALSE(bundle.openFailed);
    EXPECT_GT(bundle.total, 0);
    EXPECT_EQ(bundle.added, bundle.total);
    EXPECT_EQ(defaultCaCertificateCount(), before + bundle.total);
}

TEST(CaCertificates, ExtraCaFileFromTheSettingsIsLoadedOncePerPath)
{
    Corvanta::Test::TempDir dir;
    auto settings = std::make_shared<InMemoryNetSettings>();
    ScopedNetSettings scoped(settings);
    EXPECT_FALSE(loadExtraCaFileFromSettings()); // no setting

    const std::string path = dir.write("dev-ca.pem", makeCertificate("Dev CA", -60, 3600));
    settings->setValue(NetStore::Server, ExtraCaFileSetting, QString::fromStdString(path));
    const int before = defaultCaCertificateCount();
    EXPECT_TRUE(loadExtraCaFileFromSettings());
    EXPECT_TRUE(loadExtraCaFileFromSettings());
    EXPECT_EQ(defaultCaCertificateCount(), before + 1);

    settings->setValue(NetStore::Server, ExtraCaFileSetting, QString::fromStdString(dir.file("missing.pem")));
    EXPECT_FALSE(loadExtraCaFileFromSettings());
}

} // namespace
