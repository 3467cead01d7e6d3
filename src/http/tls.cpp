#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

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

// Key exchange: X25519 and P-256, which every TLS client offers. OpenSSL's defaults add P-384 (about
// 4 times the CPU of a whole X25519 handshake) and the finite-field groups ffdhe2048 to ffdhe8192
// (ffdhe8192: 30 to 90 times): a client that offers only those would make each handshake that
// costly, so it is refused. On TLS 1.2 the list also names the curves an ECDSA certificate may use.
constexpr const char* kGroups = "X25519:P-256";

// Signatures the service makes with its key, SHA-2 only. Their cost is the key's (ECDSA P-256 for
// the self-signed certificate), whichever of these the client picks.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

// Handshake messages a client may send once the handshake is done: TLS 1.3 key updates (each makes
// the service derive new keys, and answer with its own when asked) and refused TLS 1.2
// renegotiations. Clients in use send none or a handful in a connection's life; a connection that
// sends more is ended as if the client had closed it.
constexpr std::uintptr_t kMaxPostHandshakeMessages = 32;

// Per connection, in its ex_data slot: bit 0 set once the handshake is done, the count above it.
int postHandshakeSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void noteHandshakeDone(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL* s = const_cast<SSL*>(ssl);
  const auto v = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(s, postHandshakeSlot()));
  SSL_set_ex_data(s, postHandshakeSlot(), reinterpret_cast<void*>(v | 1));
}

void countPostHandshakeMessage(int written, int, int contentType, const void*, std::size_t, SSL* ssl, void*) {
  if (written || contentType != SSL3_RT_HANDSHAKE) return;
  auto v = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, postHandshakeSlot()));
  if (!(v & 1)) return;
  v += 2;
  SSL_set_ex_data(ssl, postHandshakeSlot(), reinterpret_cast<void*>(v));
  // Every record read after this one is discarded and the read ends as at the client's close.
  if ((v >> 1) > kMaxPostHandshakeMessages) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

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

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TLSContext>> TLSContext::load(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return unexpectedPlain("TLS: cannot make the server's context: " + openSSLReason());
  std::shared_ptr<TLSContext> tls(new TLSContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_SINGLE_ECDH_USE | SSL_OP_NO_TICKET);
  // An idle connection keeps no read or write buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1)
    return unexpectedPlain("TLS: cannot set the cipher list: " + openSSLReason());
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return unexpectedPlain("TLS: cannot set the key exchange groups: " + openSSLReason());
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1)
    return unexpectedPlain("TLS: cannot set the signature algorithms: " + openSSLReason());
  // No session resumption: no TLS 1.3 tickets, no TLS 1.2 tickets or session cache. Clients here
  // keep their connections open, so resuming saves little; without it a handshake is always the
  // same full one, no ticket key lives for the whole run of the service (it would unlock every
  // TLS 1.2 session that used it), and no session is kept in memory per client.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_info_callback(ctx, noteHandshakeDone);
  SSL_CTX_set_msg_callback(ctx, countPostHandshakeMessage);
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
