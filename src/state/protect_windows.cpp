// The Windows protector: the data-protection API (DPAPI) in its local-machine scope, so that a
// state file copied to another computer cannot be read there, while every account of this
// computer (the service's and an operator's binding tool) can.
#if defined(_WIN32)
#include <windows.h>
#include <dpapi.h>

#include "core/crypto.hpp"
#include "core/os_text.hpp"
#include "state/protect.hpp"

namespace tavo {

namespace {

// Values protected on Linux carry "tavo-protected:v1:"; this marker tells the two forms apart.
constexpr std::string_view kFamily = "tavo-protected:";
constexpr std::string_view kMarker = "tavo-protected:dpapi:v1:";
// Bound into every blob, so that a blob made by another program for another purpose does not open.
constexpr std::string_view kEntropy = "tavo-openapi state secret";

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string takeBlob(DATA_BLOB& b) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  SecureZeroMemory(b.pbData, b.cbData);
  LocalFree(b.pbData);
  return out;
}

class DataProtector final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view plain) override {
    DATA_BLOB in = blobOf(plain), entropy = blobOf(kEntropy), out{};
    if (!CryptProtectData(&in, L"tavo-openapi", &entropy, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
      return unexpectedPlain("protect secret: " + windowsErrorText(GetLastError()));
    return std::string(kMarker) + crypto::base64(takeBlob(out));
  }

  Result<std::string> unprotect(std::string_view stored) override {
    if (!isProtectedValue(stored)) return std::string(stored);
    if (!stored.starts_with(kMarker))
      return unexpectedPlain("a protected secret was protected on another system and cannot be read here");
    auto raw = crypto::unbase64(stored.substr(kMarker.size()));
    if (!raw || raw->empty()) return unexpectedPlain("a protected secret is damaged");
    DATA_BLOB in = blobOf(*raw), entropy = blobOf(kEntropy), out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return unexpectedPlain(
          "a protected secret cannot be read on this computer (was the state file copied from "
          "another computer?): " +
          windowsErrorText(GetLastError()));
    return takeBlob(out);
  }
};

}  // namespace

bool isProtectedValue(std::string_view stored) { return stored.starts_with(kFamily); }

// Windows keeps the machine's key itself; there is no key file.
std::string machineKeyPath() { return {}; }

std::shared_ptr<SecretProtector> machineProtector(std::string) { return std::make_shared<DataProtector>(); }

}  // namespace tavo
#endif
