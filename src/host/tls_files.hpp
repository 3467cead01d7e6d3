#pragma once
// The HTTPS listener's certificate: the operator's own (-tls-cert, -tls-key) or a self-signed one
// made on the first start with HTTPS and kept beside the state file. Both are checked before the
// service listens: a key readable by other users, a certificate that does not parse, is not yet or
// no longer valid, or does not match its key stops the start with a message naming the file.
#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "devices/netaddr.hpp"

namespace tavo {

using SystemTime = std::chrono::system_clock::time_point;

// How long a self-signed certificate is valid: about three years.
inline constexpr std::chrono::days kSelfSignedValidity{3 * 365 + 1};

struct CertificateInfo {
  std::string fingerprint;  // SHA-256 of the certificate (DER), upper-case hex pairs joined by colons
  SystemTime notBefore, notAfter;
  std::vector<std::string> dnsNames;     // subject alternative names
  std::vector<std::string> ipAddresses;  // subject alternative names
};

// The names a self-signed certificate is made for: this computer's host name, localhost,
// 127.0.0.1 and the computer's private IPv4 addresses.
struct CertificateNames {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};
CertificateNames selfSignedNames(const InterfaceAddressSource& addresses = systemInterfaceAddresses);

// Makes a new ECDSA P-256 key and a self-signed certificate for the names, valid from an hour
// before now (for clocks a little behind) until now + validity. The key file is written 0600;
// both files replace any earlier ones whole.
Result<void> writeSelfSigned(const std::string& certFile, const std::string& keyFile, const CertificateNames& names,
                             SystemTime now, std::chrono::days validity = kSelfSignedValidity);

// Checks the certificate file (PEM, the server's certificate first, its chain after it) and the
// key file (PEM) as the service would use them at now.
Result<CertificateInfo> checkCertificate(const std::string& certFile, const std::string& keyFile, SystemTime now);

// Where the HTTPS listener's certificate comes from.
struct TLSFiles {
  std::string certFile, keyFile;
  bool selfSigned = false;  // made by the service (beside the state file)
};

// The operator's files when both are given; the self-signed pair beside the state file when
// neither is. One without the other is refused.
Result<TLSFiles> tlsFiles(const std::string& statePath, const std::string& certOption, const std::string& keyOption);

// Checks the certificate the HTTPS listener will use, first making the self-signed one when it
// does not exist yet. made: set when it was made now.
Result<CertificateInfo> prepareCertificate(const TLSFiles& files, SystemTime now, bool* made = nullptr);

// The date of a point in time as text, e.g. "2029-12-16".
std::string dateText(SystemTime t);

}  // namespace tavo
