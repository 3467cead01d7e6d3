#pragma once
// The bearer tokens the devices and the cloud have issued, under a lock of their own.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavo::possim {

inline constexpr std::size_t noPeer = static_cast<std::size_t>(-1);

struct Token {
  std::size_t peer = noPeer;  // issuing peer: a device index, or noPeer for the cloud
  std::string employeeId;
  std::chrono::system_clock::time_point expires;
  bool expiresNever = false;
  bool revoked = false;
};

class TokenTable {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Past 10,000 tokens, the revoked and expired ones are dropped before another is kept.
  void add(std::string value, Token token, TimePoint now);
  // The employee a token was issued to, if it is valid for that peer at `now`.
  std::optional<std::string> owner(std::size_t peer, std::string_view value, TimePoint now) const;
  void revokeAll();  // every token issued so far is refused from now on
  std::size_t validCount(TimePoint now) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Token> tokens_;
};

}  // namespace tavo::possim
