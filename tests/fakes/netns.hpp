#pragma once
// A private network namespace for multicast tests: a veth pair v0/v1, both up with multicast on,
// 10.77.0.1/24 and 10.77.0.2/24 on v0, its own loopback. Nothing in it reaches the machine's
// networks. Making one needs root and the ip tool; ok() tells whether it worked and why() why not.
#include <functional>
#include <string>

namespace tavo::testing {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n NAME <args>`; true on success.
  bool ip(const std::string& args) const;
  // Runs f on a thread that has entered the namespace (threads it starts stay inside too);
  // returns false if the thread could not enter it.
  bool run(const std::function<void()>& f) const;

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
};

}  // namespace tavo::testing
