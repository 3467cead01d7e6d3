/*
 * Builds a throwaway network namespace by running the ip tool through the shell, and deletes it
 * again when the object dies. Construction stops at the first step that fails and leaves the
 * reason in why_, the string ok() tests for emptiness. run() enters the namespace by name on a
 * helper thread.
 */
#include "fakes/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tavo::testing {

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetNamespace::NetNamespace() {
  if (geteuid() != 0) {
    why_ = "a network namespace needs root";
    return;
  }
  if (!sh("command -v ip")) {
    why_ = "the ip tool is missing";
    return;
  }
  static int serial = 0;
  // The process id and a serial keep names apart: the second one made by process 4242 is
  // tavo4242n2.
  name_ = "tavo" + std::to_string(getpid()) + "n" + std::to_string(++serial);
  if (!sh("ip netns add " + name_)) {
    why_ = "ip netns add failed (no namespace support here)";
    return;
  }
  // Set before the network is built, so a half-built namespace is deleted too.
  made_ = true;
  // The kernels here may lack the dummy link type: a veth pair gives two multicast interfaces.
  if (!(ip("link set lo up") && ip("link add v0 type veth peer name v1") && ip("link set v0 multicast on") &&
        ip("link set v1 multicast on") && ip("link set v0 up") && ip("link set v1 up") &&
        ip("addr add 10.77.0.1/24 dev v0") && ip("addr add 10.77.0.2/24 dev v0") && ip("route add 224.0.0.0/4 dev v0")))
    why_ = "cannot build the namespace's network (veth pair)";
}

NetNamespace::~NetNamespace() {
  if (made_) sh("ip netns del " + name_);
}

bool NetNamespace::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

bool NetNamespace::run(const std::function<void()>& f) const {
  bool entered = false;
  // setns moves only the thread that calls it, so the caller's thread stays in its own namespace.
  std::thread t([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) f();
  });
  t.join();
  return entered;
}

}  // namespace tavo::testing
