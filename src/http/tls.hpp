#pragma once
// TLS for the server's listener: the certificate chain and key it presents, and the protocol
// settings every connection gets (TLS 1.2 and 1.3 only; on 1.2, ECDHE key exchange with AEAD
// ciphers only). OpenSSL on every platform (the Windows build links its own static build of it).
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tavo::http {

class TLSContext {
 public:
  // Loads a PEM certificate chain (the server's certificate first) and its PEM private key. Fails
  // with a message naming the file when either cannot be read or the key does not match.
  static Result<std::shared_ptr<TLSContext>> load(const std::string& certFile, const std::string& keyFile);

  boost::asio::ssl::context& native() { return ctx_; }

 private:
  TLSContext();
  boost::asio::ssl::context ctx_;
};

}  // namespace tavo::http
