#include "tests/core/websocket/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace wstest {

namespace {

std::atomic<long> gSerial{1};

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), gSerial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string toPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string toPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

} // namespace

struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCa::TestCa(const std::string& commonName)
    : impl(std::make_unique<Impl>())
{
    impl->key = EVP_EC_gen("P-256");
    impl->cert = makeCertificate(impl->key, commonName, nullptr, nullptr);
    addExtension(impl->cert, impl->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(impl->cert, impl->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(impl->cert, impl->cert, NID_subject_key_identifier, "hash");
    X509_sign(impl->cert, impl->key, EVP_sha256());
}

TestCa::~TestCa()
{
    X509_free(impl->cert);
    EVP_PKEY_free(impl->key);
}

std::string TestCa::certificatePem() const { return toPem(impl->cert); }

IssuedCertificate TestCa::issue(const std::vector<std::string>& altNames) const
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = makeCertificate(key, "server", impl->cert, impl->key);
    std::string san;
    for (const auto& n : altNames)
        san += (san.empty() ? "" : ",") + n;
    addExtension(cert, impl->cert, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, impl->cert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, impl->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, impl->cert, NID_subject_alt_name, san);
    X509_sign(cert, impl->key, EVP_sha256());
    IssuedCertificate out{toPem(cert), toPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace wstest
