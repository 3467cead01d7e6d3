#include "host/tls_files.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/os_text.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "state/owner_only.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavo {

namespace fs = std::filesystem;

// Formats in UTC, so the date in a message does not depend on the machine's time zone.
std::string dateText(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Result<TLSFiles> tlsFiles(const std::string& statePath, const std::string& certOption, const std::string& keyOption) {
  if (certOption.empty() != keyOption.empty())
    return unexpectedPlain(
        "-tls-cert and -tls-key go together: give both files, or neither for a self-signed certificate");
  if (!certOption.empty()) return TLSFiles{certOption, keyOption, false};
  const fs::path dir = pathFromUTF8(statePath).parent_path();
  return TLSFiles{pathText(dir / "tls-cert.pem"), pathText(dir / "tls-key.pem"), true};
}

namespace {

// Takes the free function as a template argument, so the deleter holds no data and the early
// returns below release whatever was made so far. The function must return void, which is why BIO
// uses BIO_free_all and not BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Reads the newest queued error and then empties the queue, so the code must be taken before the
// clear. A second call for the same failure would give "unknown error".
std::string openSSLReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "unknown error";
}

// A missing or unparsable time becomes the epoch. As a notAfter that makes checkCertificate report
// the certificate as expired on 1970-01-01 instead of accepting it.
SystemTime fromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
#if defined(_WIN32)
  return std::chrono::system_clock::from_time_t(_mkgmtime(&tm));
#else
  // The parsed fields are UTC; mktime would read them as local time and shift the validity by the
  // zone's offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
#endif
}

// Who may read a file the service writes: its owner only (a private key), or whoever may read the
// folder's files (a certificate).
enum class FileAccess { Owner, Folder };

#if defined(_WIN32)

// File names are taken as UTF-8, as OpenSSL takes them on Windows.
std::wstring widePath(const std::string& path) { return wideFromUTF8(path); }

// The groups whose members are "other users" for a private key: a key one of them may read is no
// longer private. Administrators and SYSTEM, who can take any file anyway, are not among them.
struct BroadGroup {
  // Matching goes by this SID type, so it works whatever the groups are called in the system's
  // language; the name is only for the message.
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};
constexpr BroadGroup kBroadGroups[] = {
    {WinWorldSid, "Everyone"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
    {WinBuiltinUsersSid, "Users"},
    {WinBuiltinGuestsSid, "Guests"},
    {WinAnonymousSid, "ANONYMOUS LOGON"},
    {WinInteractiveSid, "INTERACTIVE"},
    {WinNetworkSid, "NETWORK"},
};

// The first broad group the file's access list lets read it, or empty when none does.
Result<std::string> readableByOthers(const std::string& path) {
  PACL dacl = nullptr;
  // dacl points into this descriptor, so it is freed only after the loop has finished with the
  // entries.
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = widePath(path);
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return unexpectedPlain(windowsErrorText(rc));
  std::string who;
  if (!dacl) who = "Everyone";  // no access list at all: open to everyone
  for (DWORD i = 0; dacl && who.empty() && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    // Only plain allow entries that apply to the file itself count; inherit-only ones affect
    // children. Deny entries are not weighed, so a group that is denied first and allowed later is
    // still reported.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->AceFlags & INHERIT_ONLY_ACE))
      continue;
    const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    // An entry may hold generic rights that were never mapped to file rights, so those bits are
    // tested beside FILE_READ_DATA.
    if (!(allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))) continue;
    // The SID is stored inline at the end of the entry, and SidStart is just its first word, so
    // its address is the SID.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const auto& g : kBroadGroups) {
      if (IsWellKnownSid(sid, g.type)) {
        who = g.name;
        break;
      }
    }
  }
  LocalFree(sd);
  return who;
}

// Writes a whole file through a temporary one beside it. An owner-only file gets an access list of
// its own in place of the folder's: full control for this process's user, SYSTEM and
// Administrators, and no one else.
Result<void> writeFileAs(const std::string& path, const std::string& data, FileAccess access) {
  const std::wstring wide = widePath(path), tmp = wide + L".new";
  auto failed = [&](DWORD code) { return unexpectedPlain("write " + path + ": " + windowsErrorText(code)); };
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (access == FileAccess::Owner) {
    auto sddl = ownerOnlySDDL(false);
    if (!sddl) return unexpectedPlain("write " + path + ": " + sddl.error().text());
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideFromUTF8(*sddl).c_str(), SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr))
      return failed(GetLastError());
  }
  DeleteFileW(tmp.c_str());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD createError = GetLastError();
  if (attributes.lpSecurityDescriptor) LocalFree(attributes.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) return failed(createError);
  bool ok = true;
  for (std::size_t off = 0; ok && off < data.size();) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1 << 20));
    ok = WriteFile(h, data.data() + off, want, &n, nullptr) && n > 0;
    off += n;
  }
  ok = ok && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  ok = CloseHandle(h) && ok;
  if (ok && !MoveFileExW(tmp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return failed(err ? err : GetLastError());
  }
  return {};
}

std::string hostName() {
  wchar_t host[256] = {};
  DWORD size = static_cast<DWORD>(std::size(host));
  return GetComputerNameExW(ComputerNameDnsHostname, host, &size) ? utf8FromWide(std::wstring_view(host, size))
                                                                  : std::string();
}

#else

// The mask drops the file type bits: a regular file's 0100644 prints as "0644".
std::string modeText(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Writes a whole file through a temporary one beside it, created 0600 (owner only) or 0644.
Result<void> writeFileAs(const std::string& path, const std::string& data, FileAccess access) {
  const mode_t mode = access == FileAccess::Owner ? 0600 : 0644;
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // O_EXCL refuses an existing file or symbolic link, so the data lands only in a file created
  // here with this mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return unexpectedPlain("write " + path + ": " + std::strerror(errno));
  // open applies the umask, which can narrow the mode: under 027 a certificate's 0644 would become
  // 0640. fchmod sets the exact bits.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t off = 0; ok && off < data.size();) {
    // write may take only part of the data; off advances by what was taken and the loop sends the
    // rest.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0)
      ok = false;
    else
      off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Kept because close and unlink can overwrite errno; it is used only if a step before the close
  // failed.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int why = ok ? errno : err;
    ::unlink(tmp.c_str());
    return unexpectedPlain("write " + path + ": " + std::strerror(why));
  }
  return {};
}

std::string hostName() {
  char host[256] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

#endif

// As ssh does with its keys: a private key others can read is no longer private. On Windows
// "others" are the broad groups of the key file's access list (Everyone, Users, ...).
Result<void> checkKeyIsPrivate(const std::string& keyFile) {
#if defined(_WIN32)
  std::error_code ec;
  if (!fs::exists(pathFromUTF8(keyFile), ec))
    return unexpectedPlain("TLS key " + keyFile + ": No such file or directory");
  auto who = readableByOthers(keyFile);
  if (!who) return unexpectedPlain("TLS key " + keyFile + ": " + who.error().text());
  if (!who->empty())
    return unexpectedPlain("TLS key " + keyFile + ": readable by " + *who +
                           "; it must be readable only by its owner, SYSTEM and Administrators (icacls \"" + keyFile +
                           "\" /inheritance:r /grant:r \"%USERNAME%:F\" *S-1-5-18:F *S-1-5-32-544:F)");
#else
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0) return unexpectedPlain("TLS key " + keyFile + ": " + std::strerror(errno));
  if (st.st_mode & 077)
    return unexpectedPlain("TLS key " + keyFile + ": permissions " + modeText(st.st_mode) +
                           " are too open; it must not be accessible by group or others (chmod 600 " + keyFile + ")");
#endif
  return {};
}

// The memory belongs to the BIO and has no terminating zero, so the text is copied out by length.
std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool addExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject. The "hash" key identifier is computed
  // from the subject's public key, so that key must be set before this is called.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is released whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// The order matters: writeSelfSigned puts the first DNS name in the subject, so the host name goes
// ahead of localhost.
CertificateNames selfSignedNames(const InterfaceAddressSource& addresses) {
  CertificateNames names;
  const std::string host = hostName();
  if (!host.empty() && host != "localhost") names.dnsNames.push_back(host);
  names.dnsNames.push_back("localhost");
  names.ipAddresses.push_back("127.0.0.1");
  // No source counts as an empty list, and a source that fails is passed over; the certificate
  // then covers just the host name and loopback.
  if (auto list = addresses ? addresses() : Result<std::vector<boost::asio::ip::address>>{}) {
    for (const auto& a : *list) {
      if (!a.is_v4() || a.is_loopback()) continue;
      const std::string text = a.to_string();
      if (!localIP(text)) continue;  // private addresses only: a public one is not the store's network
      if (std::find(names.ipAddresses.begin(), names.ipAddresses.end(), text) == names.ipAddresses.end())
        names.ipAddresses.push_back(text);
    }
  }
  return names;
}

Result<void> writeSelfSigned(const std::string& certFile, const std::string& keyFile, const CertificateNames& names,
                             SystemTime now, std::chrono::days validity) {
  ERR_clear_error();
  auto failed = [&](const std::string& what) {
    return unexpectedPlain("self-signed certificate: " + what + ": " + openSSLReason());
  };
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failed("make the key");
  X509Ptr x(X509_new());
  if (!x) return failed("make the certificate");
  X509_set_version(x.get(), 2);
  // A random 127-bit serial: positive, and never the same twice in practice.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed("random serial");
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return failed("serial");
  const std::time_t from = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  const std::time_t until = std::chrono::system_clock::to_time_t(now + validity);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), until))
    return failed("validity");
  X509_NAME* subject = X509_get_subject_name(x.get());
  const std::string cn = "tavo-openapi " + (names.dnsNames.empty() ? std::string("localhost") : names.dnsNames.front());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tavo-openapi"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), subject);
  if (X509_set_pubkey(x.get(), key.get()) != 1) return failed("public key");
  std::string san;
  for (const auto& d : names.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : names.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // A server certificate that is its own trust anchor: clients install this very certificate.
  if (!addExtension(x.get(), NID_subject_alt_name, san) ||
      !addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(x.get(), NID_subject_key_identifier, "hash"))
    return failed("extensions");
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return failed("sign");

  BIOPtr keyOut(BIO_new(BIO_s_mem())), certOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !certOut ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certOut.get(), x.get()) != 1)
    return failed("PEM");
  std::error_code ec;
  const fs::path dir = pathFromUTF8(keyFile).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (auto r = writeFileAs(keyFile, bioText(keyOut.get()), FileAccess::Owner); !r) return r;
  // Written last: a start that finds the certificate finds its key too.
  return writeFileAs(certFile, bioText(certOut.get()), FileAccess::Folder);
}

Result<CertificateInfo> checkCertificate(const std::string& certFile, const std::string& keyFile, SystemTime now) {
  ERR_clear_error();
  // Comes before any parsing, so a key that others can read is refused even if the pair is
  // otherwise valid.
  if (auto r = checkKeyIsPrivate(keyFile); !r) return std::unexpected(r.error());

  BIOPtr certIn(BIO_new_file(certFile.c_str(), "r"));
  if (!certIn) return unexpectedPlain("TLS certificate " + certFile + ": " + std::strerror(errno));
  // Reads the first certificate in the file only; the dates, key match, fingerprint and names
  // below all refer to that one.
  X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert)
    return unexpectedPlain("TLS certificate " + certFile + ": not a PEM certificate (" + openSSLReason() + ")");
  BIOPtr keyIn(BIO_new_file(keyFile.c_str(), "r"));
  if (!keyIn) return unexpectedPlain("TLS key " + keyFile + ": " + std::strerror(errno));
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!key)
    return unexpectedPlain("TLS key " + keyFile + ": not a PEM private key without a passphrase (" + openSSLReason() +
                           ")");

  CertificateInfo info;
  info.notBefore = fromASN1(X509_get0_notBefore(cert.get()));
  info.notAfter = fromASN1(X509_get0_notAfter(cert.get()));
  if (now < info.notBefore)
    return unexpectedPlain("TLS certificate " + certFile + " is not valid before " + dateText(info.notBefore));
  // The end is exclusive: at the very second of notAfter the certificate already counts as
  // expired.
  if (now >= info.notAfter)
    return unexpectedPlain("TLS certificate " + certFile + " expired on " + dateText(info.notAfter));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The mismatch leaves an entry in OpenSSL's queue, which would otherwise surface as the reason
    // for some later failure.
    ERR_clear_error();
    return unexpectedPlain("TLS key " + keyFile + " does not match the certificate " + certFile);
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &mdLen) != 1)
    return unexpectedPlain("TLS certificate " + certFile + ": digest");
  static const char* kHex = "0123456789ABCDEF";
  // Writes two hex digits per byte with colons between: 0x3F gives "3F", and the 32 bytes of
  // SHA-256 give 95 characters.
  for (unsigned i = 0; i < mdLen; ++i) {
    if (i) info.fingerprint += ':';
    info.fingerprint += kHex[md[i] >> 4];
    info.fingerprint += kHex[md[i] & 15];
  }
  // Null when the certificate has no alternative names; the loop is then skipped and the check
  // still succeeds with empty lists.
  NamesPtr sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans.get(), i);
    if (n->type == GEN_DNS) {
      info.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                 ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      info.ipAddresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                                 std::to_string(b[3]));
    }
  }
  return info;
}

Result<CertificateInfo> prepareCertificate(const TLSFiles& files, SystemTime now, bool* made) {
  if (made) *made = false;
  std::error_code ec;
  if (files.selfSigned && !fs::exists(pathFromUTF8(files.certFile), ec)) {
    if (auto w = writeSelfSigned(files.certFile, files.keyFile, selfSignedNames(), now); !w)
      return std::unexpected(w.error());
    if (made) *made = true;
  }
  auto info = checkCertificate(files.certFile, files.keyFile, now);
  if (!info && files.selfSigned)
    return unexpectedPlain(info.error().text() + " (tavo-openapi -tls-renew makes a new self-signed certificate)");
  return info;
}

}  // namespace tavo
