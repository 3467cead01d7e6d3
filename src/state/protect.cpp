// The Linux protector: AES-256-GCM under a machine key file (protect_windows.cpp has the Windows one).
#if !defined(_WIN32)
#include "state/protect.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/crypto.hpp"
#include "core/random.hpp"

namespace tavo {

namespace {

// Prefix of the stored form: unprotect strips it before decoding, and takes a value without it as
// plain text.
constexpr std::string_view kMarker = "tavo-protected:v1:";
// Authenticated with each secret but not stored with it. Both directions must pass the same bytes,
// so changing this text makes the values already stored fail their tag check.
constexpr std::string_view kAad = "tavo-openapi state secret";
// The bytes under the base64 are nonce, ciphertext, tag. A 5-byte secret gives 12 + 5 + 16 = 33
// bytes, which is 44 base64 characters.
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string errnoText() { return std::strerror(errno); }

// Frees the context on every return path. ctx is null when the allocation fails, so both users
// test it before the first EVP call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Reads the key file on first use and then keeps the key, so a later change to the file is not
// noticed by an object that has already loaded it.
class MachineProtector final : public SecretProtector {
 public:
  explicit MachineProtector(std::string path) : path_(std::move(path)) {}

  Result<std::string> protect(std::string_view plain) override {
    auto key = loadKey(true);
    if (!key) return std::unexpected(key.error());
    // GCM must not use a nonce twice under one key, so each call draws a new one; protecting the
    // same secret again therefore gives a different stored text.
    std::string nonce = randomBytes(kNonceLen);
    std::string out(plain.size(), '\0');
    std::string tag(kTagLen, '\0');
    CipherCtx c;
    int len = 0;
    auto* k = reinterpret_cast<const unsigned char*>(key->data());
    auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
    // The order matters: key and nonce first, then the associated data (a null output marks it as
    // such), then the plaintext. The tag can be fetched only after the final step.
    bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, nullptr, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) == 1;
    if (!ok) return unexpectedPlain("protect secret: encryption failed");
    return std::string(kMarker) + crypto::base64(nonce + out + tag);
  }

  Result<std::string> unprotect(std::string_view stored) override {
    if (!isProtectedValue(stored)) return std::string(stored);
    auto raw = crypto::unbase64(stored.substr(kMarker.size()));
    // Even an empty secret takes 28 bytes. Anything shorter has no room for nonce and tag, and
    // would make the length subtraction below wrap around.
    if (!raw || raw->size() < kNonceLen + kTagLen) return unexpectedPlain("a protected secret is damaged");
    auto key = loadKey(false);
    if (!key) return std::unexpected(key.error());
    std::string_view all = *raw;
    auto nonce = all.substr(0, kNonceLen);
    auto body = all.substr(kNonceLen, all.size() - kNonceLen - kTagLen);
    std::string tag(all.substr(all.size() - kTagLen));
    std::string out(body.size(), '\0');
    CipherCtx c;
    int len = 0;
    // The expected tag has to be set before the final step, which compares it. Until that step
    // succeeds the bytes in out are unauthenticated, so they are returned only after the whole
    // chain has passed.
    bool ok =
        c.ctx &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, nullptr, &len) == 1;
    if (!ok)
      return unexpectedPlain("a protected secret cannot be read with the machine key " + path_ +
                             " (was the state file copied from another computer?)");
    return out;
  }

 private:
  // The key, read from its file, or made there when create is set and the file does not exist.
  Result<std::string> loadKey(bool create) {
    // Held through reading and creating the file, so that threads sharing this object make one key
    // between them and errno_ belongs to the read just done.
    std::lock_guard lock(mu_);
    if (key_) return *key_;
    auto read = readKeyFile();
    if (read) {
      key_ = *read;
      return *key_;
    }
    // Only a file that does not exist may lead to a new key. A damaged file leaves errno_ at 0 and
    // ends here too: replacing it would make every value protected under the old key unreadable.
    if (errno_ != ENOENT) return std::unexpected(read.error());
    if (!create)
      return unexpectedPlain("the machine key " + path_ +
                             " does not exist, so a protected secret cannot be read on this computer");
    std::error_code ec;
    auto dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return unexpectedPlain("create machine key folder " + dir.string() + ": " + ec.message());
      ::chmod(dir.c_str(), 0700);
    }
    std::string key = randomBytes(kKeyLen);
    // O_EXCL lets only one process create the file, and the mode keeps it private from the moment
    // it exists.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {  // another process made it first
        auto again = readKeyFile();
        if (!again) return std::unexpected(again.error());
        key_ = *again;
        return *key_;
      }
      return unexpectedPlain("create machine key " + path_ + ": " + errnoText());
    }
    std::string text = crypto::hex(key) + "\n";
    // Flushed before the key is first used, because values encrypted under a key lost in a power
    // cut could not be read again.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close comes first in the expression, so the descriptor is released after a failed write as
    // well.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(path_.c_str());
      return unexpectedPlain("write machine key " + path_ + ": " + errnoText());
    }
    key_ = key;
    return *key_;
  }

  Result<std::string> readKeyFile() {
    // Lets loadKey tell the failures apart: a nonzero value means the file could not be opened, 0
    // that its content was refused.
    errno_ = 0;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      errno_ = errno;
      return unexpectedPlain("read machine key " + path_ + ": " + errnoText());
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Accepts exactly 64 lowercase hex digits, so stoi below cannot throw. For example, "1f"
    // becomes the byte 31.
    if (text.size() != kKeyLen * 2 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
      return unexpectedPlain("the machine key " + path_ + " is damaged");
    std::string key(kKeyLen, '\0');
    for (std::size_t i = 0; i < kKeyLen; ++i) key[i] = static_cast<char>(std::stoi(text.substr(i * 2, 2), nullptr, 16));
    return key;
  }

  std::string path_;
  std::mutex mu_;
  // Empty until a load succeeds; failures are not kept, so the next call tries the file again.
  std::optional<std::string> key_;
  int errno_ = 0;
};

}  // namespace

bool isProtectedValue(std::string_view stored) { return stored.starts_with(kMarker); }

std::string machineKeyPath() {
  if (auto p = env("TAVO_MACHINE_KEY"); !p.empty()) return p;
#if defined(TAVO_PACKAGED_STATE_DIR)
  // The installed package: one key for the service and the tools, where the unit has it.
  return std::string(TAVO_PACKAGED_STATE_DIR) + "/machine.key";
#endif
  // Not reached in a packaged build, which has returned above. Otherwise, a user with
  // HOME=/home/user and no XDG_STATE_HOME gets /home/user/.local/state/tavo-openapi/machine.key.
  if (::geteuid() == 0) return "/var/lib/tavo-openapi/machine.key";
  std::string base = env("XDG_STATE_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    base = (home.empty() ? std::string("/tmp") : home) + "/.local/state";
  }
  return base + "/tavo-openapi/machine.key";
}

std::shared_ptr<SecretProtector> machineProtector(std::string keyPath) {
  return std::make_shared<MachineProtector>(std::move(keyPath));
}

}  // namespace tavo
#endif
