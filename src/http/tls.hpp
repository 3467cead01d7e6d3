#pragma once
// TLS for the server's listener: the certificate chain and key it presents, and the protocol
// settings every connection gets (TLS 1.2 and 1.3 only; on 1.2, ECDHE key exchange with AEAD
// ciphers only). OpenSSL on every platform (the Windows build links its own static build of it).
#include <memory>
#include <string>

#include "core/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavo::http {

class TLSContext {
 public:
  // Loads a PEM certificate chain (the server's certificate first) and its PEM private key. Fails
  // with a message naming the file when either cannot be read or the key does not match.
  static Result<std::shared_ptr<TLSContext>> load(const std::string& certFile, const std::string& keyFile);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // What each connection's TLS state is made from.
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TLSContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace tavo::http
