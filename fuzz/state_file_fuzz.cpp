// The state file reader, with protected passwords; what it accepts must survive a write and a
// read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "state/protect.hpp"
#include "state/state.hpp"

using namespace tavo;

namespace {

// Set once in LLVMFuzzerInitialize and shared by all inputs, so that the write and both reads of a
// run use the same machine key.
std::shared_ptr<SecretProtector> protector;
std::filesystem::path keyDir;

bool sameState(const State& a, const State& b) {
  auto sameStore = [](const Store& x, const Store& y) { return x.id == y.id && x.code == y.code && x.name == y.name; };
  if (a.deviceSN != b.deviceSN || a.password != b.password || a.credentialVersion != b.credentialVersion ||
      a.basicUsername != b.basicUsername || a.employeeVersion != b.employeeVersion)
    return false;
  // Presence is compared first because the blocks below test a's optionals alone and then
  // dereference b's as well.
  if (a.binding.has_value() != b.binding.has_value() || a.employee.has_value() != b.employee.has_value()) return false;
  if (a.binding) {
    const Binding &x = *a.binding, &y = *b.binding;
    if (x.tenant != y.tenant || !sameStore(x.store, y.store) || x.deviceId != y.deviceId ||
        x.remoteDeviceId != y.remoteDeviceId)
      return false;
  }
  if (a.employee) {
    const EmployeeCredential &x = *a.employee, &y = *b.employee;
    const EmployeeUser &u = x.user, &v = y.user;
    if (x.loginId != y.loginId || x.password != y.password || x.id != y.id || x.code != y.code || x.name != y.name ||
        x.zone != y.zone || x.phone != y.phone || u.id != v.id || u.code != v.code || u.name != v.name ||
        u.tenant != v.tenant || u.unionId != v.unionId || u.zone != v.zone || u.phone != v.phone)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A machine key of the fuzzer's own, made once, so that protected values can be read back.
  keyDir = std::filesystem::temp_directory_path() / ("tavo-fuzz-state-" + std::to_string(getpid()));
  std::filesystem::create_directories(keyDir);
  // keyDir was constructed before this handler is registered, so it is still alive when the
  // handler runs at exit. The error_code overload keeps a failed removal from throwing there.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(keyDir, ec);
  });
  protector = machineProtector((keyDir / "machine.key").string());
  // A trial value shows at start-up whether the key works; otherwise a key failure could pass for
  // a fault in the state code.
  if (!protector->protect("x")) {
    std::fprintf(stderr, "cannot make the fuzzer's machine key in %s\n", keyDir.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = decodeStateFile(text, *protector);
  // A refused text is a normal outcome; the round trip is promised just for accepted ones.
  if (!state) return 0;
  auto written = encodeStateFile(*state, *protector);
  if (!written) std::abort();
  auto reread = decodeStateFile(*written, *protector);
  // The states are compared, not the texts, since the written form may differ from the fuzzer's
  // input and still mean the same.
  if (!reread || !sameState(*state, *reread)) {
    std::fprintf(stderr, "state changed on a write and a read:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
