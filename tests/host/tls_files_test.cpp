#include "host/tls_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/service.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h;

CertificateNames names() { return {{"till-1", "localhost"}, {"127.0.0.1", "192.168.1.20"}}; }

class TLSFilesTest : public ::testing::Test {
 protected:
  // A self-signed pair in the temporary folder, made at the given time.
  std::pair<std::string, std::string> made(const std::string& prefix, SystemTime at = kNow) {
    const std::string cert = dir.file(prefix + "-cert.pem"), key = dir.file(prefix + "-key.pem");
    auto w = writeSelfSigned(cert, key, names(), at);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return {cert, key};
  }
  TempDir dir;
};

TEST_F(TLSFilesTest, SelfSignedCertificateNamesTheComputerAndLastsThreeYears) {
  auto [cert, key] = made("a");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = checkCertificate(cert, key, kNow);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->dnsNames, names().dnsNames);
  EXPECT_EQ(info->ipAddresses, names().ipAddresses);
  EXPECT_EQ(info->notBefore, kNow - 1h);
  EXPECT_EQ(info->notAfter, kNow + kSelfSignedValidity);
  // 32 bytes as upper-case hex pairs joined by colons.
  EXPECT_EQ(info->fingerprint.size(), 32u * 3 - 1);
  EXPECT_EQ(info->fingerprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
  // Each certificate is new: another has another fingerprint.
  auto [cert2, key2] = made("b");
  EXPECT_NE(checkCertificate(cert2, key2, kNow)->fingerprint, info->fingerprint);
}

TEST_F(TLSFilesTest, CertificatesThatCannotServeAreRefusedNamingTheFile) {
  auto [cert, key] = made("good");
  auto [otherCert, otherKey] = made("other");
  auto [oldCert, oldKey] = made("old", kNow - kSelfSignedValidity - 24h);
  auto [futureCert, futureKey] = made("future", kNow + 48h);
  const std::string readable = dir.file("readable-key.pem");
  fs::copy_file(key, readable);
  fs::permissions(readable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string notKey = dir.file("not-a-key.pem");
  fs::copy_file(cert, notKey);
  fs::permissions(notKey, fs::perms::owner_read | fs::perms::owner_write);
  const std::string garbage = dir.file("garbage.pem");
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {cert, otherKey, "TLS key " + otherKey + " does not match the certificate " + cert},
      {oldCert, oldKey, "TLS certificate " + oldCert + " expired on 2026-12-15"},
      {futureCert, futureKey, "TLS certificate " + futureCert + " is not valid before 2026-12-18"},
      {cert, readable, "TLS key " + readable + ": permissions 0640 are too open"},
      {garbage, key, "TLS certificate " + garbage + ": not a PEM certificate"},
      {dir.file("missing.pem"), key, "TLS certificate " + dir.file("missing.pem") + ": No such file"},
      {cert, dir.file("missing-key.pem"), "TLS key " + dir.file("missing-key.pem") + ": No such file"},
      {cert, notKey, "TLS key " + notKey + ": not a PEM private key"},
  };
  // The certificate file's own permissions do not matter; the key file's do.
  fs::permissions(cert, fs::perms::all);
  for (const auto& c : cases) {
    auto info = checkCertificate(c.cert, c.key, kNow);
    ASSERT_FALSE(info) << c.want;
    EXPECT_TRUE(info.error().text().starts_with(c.want)) << info.error().text();
  }
  fs::permissions(cert, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(checkCertificate(cert, key, kNow));
}

TEST_F(TLSFilesTest, SelfSignedPairIsMadeOnceBesideTheStateFile) {
  const std::string state = dir.file("data/state.json");
  EXPECT_FALSE(tlsFiles(state, "cert.pem", ""));
  EXPECT_FALSE(tlsFiles(state, "", "key.pem"));
  auto own = tlsFiles(state, "cert.pem", "key.pem");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->selfSigned);
  auto files = tlsFiles(state, "", "");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->certFile, dir.file("data/tls-cert.pem"));
  EXPECT_EQ(files->keyFile, dir.file("data/tls-key.pem"));
  EXPECT_TRUE(files->selfSigned);

  bool madeNow = false;
  auto first = prepareCertificate(*files, kNow, &madeNow);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(madeNow);
  auto again = prepareCertificate(*files, kNow + 24h, &madeNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(madeNow);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  // Once expired it is not replaced behind the operator's back: the start stops and says how to renew.
  auto expired = prepareCertificate(*files, kNow + kSelfSignedValidity, &madeNow);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().text().find("-tls-renew"), std::string::npos) << expired.error().text();
}

TEST(SelfSignedNames, HostNameLocalhostAndPrivateIPv4Addresses) {
  auto addresses = []() -> Result<std::vector<boost::asio::ip::address>> {
    using boost::asio::ip::make_address;
    return std::vector{make_address("127.0.0.1"), make_address("192.168.1.20"), make_address("10.1.2.3"),
                       make_address("8.8.8.8"),   make_address("fe80::1"),      make_address("192.168.1.20")};
  };
  const CertificateNames n = selfSignedNames(addresses);
  ASSERT_FALSE(n.dnsNames.empty());
  EXPECT_EQ(n.dnsNames.back(), "localhost");
  EXPECT_EQ(n.ipAddresses, (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "10.1.2.3"}));
  auto failing = []() -> Result<std::vector<boost::asio::ip::address>> { return unexpectedPlain("no list"); };
  EXPECT_EQ(selfSignedNames(failing).ipAddresses, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace tavo
