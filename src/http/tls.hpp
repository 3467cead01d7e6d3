#pragma once
// TLS for the server's listener: the certificate chain and key it presents, and the protocol
// settings every connection gets (TLS 1.2 and 1.3 only; on 1.2, ECDHE key exchange with AEAD
// ciphers only). The Windows build has no OpenSSL: there, loading refuses with a message.
#include <memory>
#include <string>

#include "core/error.hpp"

#if !defined(_WIN32)
#define TAVO_HTTPS 1
#include <boost/asio/ssl/context.hpp>
#endif

namespace tavo::http {

// Whether this build can serve HTTPS.
constexpr bool httpsAvailable() {
#if defined(TAVO_HTTPS)
  return true;
#else
  return false;
#endif
}

// The refusal of HTTPS options in a build without TLS.
inline constexpr const char* kNoHTTPSMessage = "HTTPS is not available in this Windows build";

class TLSContext {
 public:
  // Loads a PEM certificate chain (the server's certificate first) and its PEM private key. Fails
  // with a message naming the file when either cannot be read or the key does not match.
  static Result<std::shared_ptr<TLSContext>> load(const std::string& certFile, const std::string& keyFile);

#if defined(TAVO_HTTPS)
  boost::asio::ssl::context& native() { return ctx_; }

 private:
  TLSContext();
  boost::asio::ssl::context ctx_;
#else
 private:
  TLSContext() = default;
#endif
};

}  // namespace tavo::http
