/*
 * Builds a client TLS context and, per connection, sets the identity the peer's certificate must
 * show. The context alone checks only the chain, so expectPeerHost has to run on the SSL object
 * before its handshake. describeTlsFailure reads the verification result that the handshake leaves
 * behind.
 */
#include "core/websocket/TlsClientContext.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace rtc::impl {

std::unique_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::optional<std::string>& caPem,
                                                                std::string& error)
{
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    // A given CA text replaces the system store; the two are not combined.
    if (caPem) {
        ctx->add_certificate_authority(boost::asio::buffer(*caPem), ec);
        if (ec) {
            error = "TLS: the CA certificates could not be read (" + ec.message() + ")";
            return nullptr;
        }
    } else {
        ctx->set_default_verify_paths(ec);
        if (ec) {
            error = "TLS: the system's CA certificates could not be read (" + ec.message() + ")";
            return nullptr;
        }
    }
    return ctx;
}

bool expectPeerHost(SSL* ssl, const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) // an address literal: no SNI, match the certificate's IP entries
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    // Refuses a certificate for w*.host.test, while *.host.test still matches a.host.test.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string describeTlsFailure(SSL* ssl, const std::string& libraryText)
{
    std::string text = libraryText;
    // The result is also X509_V_OK when no certificate was presented, so such failures keep the
    // library text alone.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

} // namespace rtc::impl
