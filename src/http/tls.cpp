#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tavo::http {

namespace {

std::string openSSLReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown error";
}

// TLS 1.2 suites: forward-secret (ECDHE) key exchange and AEAD encryption only; no RSA key
// exchange, no CBC. TLS 1.3 suites are all AEAD and keep OpenSSL's defaults.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Only HTTP/1.1 is spoken: a client offering h2 is told so during the handshake.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                 void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, kHTTP11, sizeof kHTTP11, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TLSContext::TLSContext() : ctx_(boost::asio::ssl::context::tls_server) {}

Result<std::shared_ptr<TLSContext>> TLSContext::load(const std::string& certFile, const std::string& keyFile) {
  std::shared_ptr<TLSContext> tls(new TLSContext());
  SSL_CTX* ctx = tls->ctx_.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_SINGLE_ECDH_USE);
  // An idle connection keeps no read or write buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1)
    return unexpectedPlain("TLS: cannot set the cipher list: " + openSSLReason());
  SSL_CTX_set_alpn_select_cb(ctx, selectHTTP11, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return unexpectedPlain("TLS certificate " + certFile + ": " + openSSLReason());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return unexpectedPlain("TLS key " + keyFile + ": " + openSSLReason());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return unexpectedPlain("TLS key " + keyFile + " does not match the certificate " + certFile);
  return tls;
}

}  // namespace tavo::http
