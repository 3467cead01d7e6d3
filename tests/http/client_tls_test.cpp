// https to the cloud gateway: the system's trust store (SSL_CERT_FILE points it at a test root here)
// and host name verification.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/service.hpp"
#include "http/client.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for "localhost", as PEM texts.
struct TestCertificate {
  // Both texts stay in memory for the server's context. The certificate alone is also written to
  // disk, as the root the client is to trust.
  std::string certPem, keyPem;
  TestCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions such as the alternative name below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Offsets are seconds from now: valid since a minute ago, so a small clock step does not make
    // it "not yet valid", and for one hour more.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equals subject, which makes the certificate its own root: the same PEM serves as the
    // server's certificate and as the trust store.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields set above, so signing has to come last; a later change to
    // any of them would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    // Draining also empties the BIO, so the key written next does not end up behind the
    // certificate.
    certPem = drain(b);
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    keyPem = drain(b);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  static std::string drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the reset.
    std::string out(data, static_cast<std::size_t>(n));
    (void)BIO_reset(b);
    return out;
  }
};

class Tls : public ::testing::Test {
 protected:
  // The trust file, the variable and the server's certificate are all in place before the thread
  // starts, since the accept loop runs on that thread.
  void SetUp() override {
    std::ofstream(dir.file("root.pem")) << cert.certPem;
    ::setenv("SSL_CERT_FILE", dir.file("root.pem").c_str(), 1);
    serverTls.use_certificate_chain(asio::buffer(cert.certPem));
    serverTls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    // The acceptor was bound to port 0, so the system chose a free port; it listens from
    // construction, and early connections queue until serve() accepts them.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, serve(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  // The acceptor is used on the loop's thread, hence the post instead of a direct close. After the
  // join no handler runs, so the members can be destroyed.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    asio::post(ioc, [this] { acceptor.close(); });
    ioc.stop();
    thread.join();
  }

  // Answers every https request with "secure".
  asio::awaitable<void> serve() {
    // Connections are served one after another. A failed handshake, the expected end in the
    // refusal tests, just leads on to the next accept.
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(socket)), serverTls);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) continue;
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      auto [rec, n] = co_await bhttp::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "secure";
      // Sets Content-Length from the body, 6 for "secure", so the client can tell where the answer
      // ends.
      res.prepare_payload();
      co_await bhttp::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    }
  }

  // Each call has its own client, so no connection or TLS state held by an earlier one is reused.
  // The test thread blocks on the future while the loop's thread does the work, which keeps the
  // client alive until the call has ended.
  Result<ClientResponse> get(const std::string& host) {
    Client client(ioc.get_executor(), std::chrono::seconds(5));
    OutgoingRequest r{"POST", "https://" + host + ":" + std::to_string(port) + "/v1/x", {}, "{}"};
    return asio::co_spawn(ioc, client.send(std::move(r), 1024), asio::use_future).get();
  }

  testing::TempDir dir;
  TestCertificate cert;
  // Declared before the acceptor, which is built on it and, members being destroyed in reverse
  // order, goes first.
  asio::io_context ioc;
  ssl::context serverTls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port = 0;
  std::thread thread;
};

TEST_F(Tls, TrustedCertificateForTheNameIsAccepted) {
  auto r = get("localhost");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "secure");
}

// The certificate is trusted here as in the test above; the host name alone differs. Looking for
// "TLS handshake" in the text rules out a failed connect as the cause.
TEST_F(Tls, CertificateForAnotherNameIsRefused) {
  auto r = get("127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("TLS handshake"), std::string::npos) << r.error().text();
}

TEST_F(Tls, TheConfigurationLeftUnreadAtStartIsReadBeforeTheFirstHttpsCall) {
  // A policy the client can only have from the configuration: at most TLS 1.2, against a server
  // that starts at 1.3.
  std::ofstream(dir.file("openssl.cnf")) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                            "system_default = policy\n[policy]\nMaxProtocol = TLSv1.2\n";
  ::setenv("OPENSSL_CONF", dir.file("openssl.cnf").c_str(), 1);
  crypto::startWithoutSystemConfig();
  // No version satisfies both sides: the client stops at 1.2 and the server starts at 1.3. Had the
  // policy not been read, both could agree on 1.3 and the call would succeed.
  SSL_CTX_set_min_proto_version(serverTls.native_handle(), TLS1_3_VERSION);
  auto r = get("localhost");
  ::unsetenv("OPENSSL_CONF");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("TLS handshake"), std::string::npos) << r.error().text();
}

TEST_F(Tls, UntrustedCertificateIsRefused) {
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  // The name matches the certificate, so the refusal can come from the missing root alone. The
  // variable set above replaces the path from SetUp, and TearDown removes it.
  auto r = get("localhost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("TLS handshake"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tavo::http
