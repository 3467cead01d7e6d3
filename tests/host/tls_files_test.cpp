/*
 * Checks how a TLS certificate and key are made, chosen, reused and refused. The fixture writes
 * self-signed pairs at chosen moments, and checkCertificate judges them against a fixed time, so
 * the results do not depend on the day the tests run. Later tests follow the start-up path:
 * tlsFiles picks the two paths, prepareCertificate makes or reuses the pair there, and
 * selfSignedNames supplies the names to put in it. Key file permissions are checked through mode
 * bits on POSIX and access lists on Windows.
 */
#include "host/tls_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fakes/service.hpp"

// Last: windows.h defines names (interface) that the project's headers use.
#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// The dates in the expected messages follow from this moment, 2026-12-16 09:00 UTC, so changing it
// means changing them too.
const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h;

CertificateNames names() { return {{"till-1", "localhost"}, {"127.0.0.1", "192.168.1.20"}}; }

// Who may read a file: its owner only, or others too (group and others on POSIX; Everyone on
// Windows, whose file access lists take the place of the mode bits).
void setReadable(const std::string& path, bool byOthers) {
#if defined(_WIN32)
  // D:P makes a protected list that takes no inherited entries, so the folder cannot widen it. The
  // first form gives Everyone (WD) read access, the second names SYSTEM (SY) and Administrators
  // (BA).
  const char* sddl = byOthers ? "D:P(A;;FA;;;SY)(A;;FR;;;WD)" : "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr));
  EXPECT_TRUE(SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd)) << GetLastError();
  LocalFree(sd);
#else
  // Replaces the whole mode: 0640 when others may read, 0600 otherwise.
  fs::permissions(path, byOthers ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                 : fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#if defined(_WIN32)
// The SIDs a file's access list lets read it.
std::set<std::string> readers(const std::string& path) {
  std::set<std::string> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return {"(unreadable)"};
  // A null list means unrestricted access in Windows. It yields an empty set here, which the
  // caller rejects.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    // Takes plain allow entries; deny entries and other kinds are passed over.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Read access may be held as the specific file right or inside a generic right, so each is
    // tested.
    if (!(allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))) continue;
    char* text = nullptr;
    if (ConvertSidToStringSidA(&allowed->SidStart, &text)) {
      out.insert(text);
      LocalFree(text);
    }
  }
  // dacl points into this descriptor, so it may be freed only after the loop.
  LocalFree(sd);
  return out;
}
#endif

class TLSFilesTest : public ::testing::Test {
 protected:
  // A self-signed pair in the temporary folder, made at the given time.
  std::pair<std::string, std::string> made(const std::string& prefix, SystemTime at = kNow) {
    const std::string cert = dir.file(prefix + "-cert.pem"), key = dir.file(prefix + "-key.pem");
    auto w = writeSelfSigned(cert, key, names(), at);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return {cert, key};
  }
  // GoogleTest builds a new fixture for each test, so the same file prefix in two tests does not
  // clash.
  TempDir dir;
};

TEST_F(TLSFilesTest, SelfSignedCertificateNamesTheComputerAndLastsThreeYears) {
  auto [cert, key] = made("a");
#if defined(_WIN32)
  // Readable by this user, SYSTEM and Administrators only: no group of other users.
  const auto who = readers(key);
  // Everyone, Authenticated Users, Users, Guests and Interactive, in this order.
  for (const char* broad : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-32-546", "S-1-5-4"})
    EXPECT_FALSE(who.contains(broad)) << broad;
  EXPECT_FALSE(who.empty());
#else
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto info = checkCertificate(cert, key, kNow);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->dnsNames, names().dnsNames);
  EXPECT_EQ(info->ipAddresses, names().ipAddresses);
  // Validity begins an hour before creation, so a client whose clock is a little slow still
  // accepts a new certificate.
  EXPECT_EQ(info->notBefore, kNow - 1h);
  EXPECT_EQ(info->notAfter, kNow + kSelfSignedValidity);
  // 32 bytes as upper-case hex pairs joined by colons.
  EXPECT_EQ(info->fingerprint.size(), 32u * 3 - 1);
  // 32 pairs give 64 digits and 31 colons, 95 characters in all.
  EXPECT_EQ(info->fingerprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
  // Each certificate is new: another has another fingerprint.
  auto [cert2, key2] = made("b");
  EXPECT_NE(checkCertificate(cert2, key2, kNow)->fingerprint, info->fingerprint);
}

TEST_F(TLSFilesTest, CertificatesThatCannotServeAreRefusedNamingTheFile) {
  auto [cert, key] = made("good");
  auto [otherCert, otherKey] = made("other");
  // Made one day more than its lifetime ago, so it ended at kNow - 24h, which gives the 2026-12-15
  // in the message.
  auto [oldCert, oldKey] = made("old", kNow - kSelfSignedValidity - 24h);
  // Made two days ahead; less the hour of leeway it starts on 2026-12-18 at 08:00, still the date
  // in the message.
  auto [futureCert, futureKey] = made("future", kNow + 48h);
  const std::string readable = dir.file("readable-key.pem");
  // A copy of the matching key, so its permissions are the one thing that can be refused.
  fs::copy_file(key, readable);
  setReadable(readable, true);
  const std::string notKey = dir.file("not-a-key.pem");
  fs::copy_file(cert, notKey);
  // Closed to others, so that the refusal comes from the content and not from the permissions.
  setReadable(notKey, false);
#if defined(_WIN32)
  const std::string tooOpen = "TLS key " + readable + ": readable by Everyone";
#else
  const std::string tooOpen = "TLS key " + readable + ": permissions 0640 are too open";
#endif
  const std::string garbage = dir.file("garbage.pem");
  // The begin and end lines are those of a certificate, so the refusal has to come from the body.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {cert, otherKey, "TLS key " + otherKey + " does not match the certificate " + cert},
      {oldCert, oldKey, "TLS certificate " + oldCert + " expired on 2026-12-15"},
      {futureCert, futureKey, "TLS certificate " + futureCert + " is not valid before 2026-12-18"},
      {cert, readable, tooOpen},
      {garbage, key, "TLS certificate " + garbage + ": not a PEM certificate"},
      {dir.file("missing.pem"), key, "TLS certificate " + dir.file("missing.pem") + ": No such file"},
      {cert, dir.file("missing-key.pem"), "TLS key " + dir.file("missing-key.pem") + ": No such file"},
      {cert, notKey, "TLS key " + notKey + ": not a PEM private key"},
  };
  // The certificate file's own permissions do not matter; the key file's do.
  setReadable(cert, true);
  for (const auto& c : cases) {
    auto info = checkCertificate(c.cert, c.key, kNow);
    ASSERT_FALSE(info) << c.want;
    // Compares the start alone, which leaves room for further text such as the rest of the
    // system's missing-file message.
    EXPECT_TRUE(info.error().text().starts_with(c.want)) << info.error().text();
  }
  // The counter-check: the same certificate, now readable by others, passes with its own key.
  EXPECT_TRUE(checkCertificate(cert, key, kNow));
}

TEST_F(TLSFilesTest, SelfSignedPairIsMadeOnceBesideTheStateFile) {
  const std::string state = dir.file("data/state.json");
  // The two paths go together: giving just one of them is an error.
  EXPECT_FALSE(tlsFiles(state, "cert.pem", ""));
  EXPECT_FALSE(tlsFiles(state, "", "key.pem"));
  // The test creates neither file, so choosing the paths does not depend on their being there.
  auto own = tlsFiles(state, "cert.pem", "key.pem");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->selfSigned);
  auto files = tlsFiles(state, "", "");
  ASSERT_TRUE(files);
  // Compared as paths, so that a different separator on Windows does not matter.
  EXPECT_EQ(fs::path(files->certFile), fs::path(dir.file("data/tls-cert.pem")));
  EXPECT_EQ(fs::path(files->keyFile), fs::path(dir.file("data/tls-key.pem")));
  EXPECT_TRUE(files->selfSigned);

  bool madeNow = false;
  auto first = prepareCertificate(*files, kNow, &madeNow);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(madeNow);
  // madeNow is still true from the first call, so reuse has to set it to false and not just leave
  // it alone.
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
  // The computer's own name varies, so the test fixes only the last entry.
  EXPECT_EQ(n.dnsNames.back(), "localhost");
  EXPECT_EQ(n.ipAddresses, (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "10.1.2.3"}));
  auto failing = []() -> Result<std::vector<boost::asio::ip::address>> { return unexpectedPlain("no list"); };
  // A failed address listing is not an error: the loopback address alone remains.
  EXPECT_EQ(selfSignedNames(failing).ipAddresses, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace tavo
