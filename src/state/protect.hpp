#pragma once
// Protection of secrets at rest, bound to this computer. On Linux: AES-256-GCM under a machine key
// kept in a file only root (or the owning user) can read, outside the state folder, so that a copied
// state folder is of no use elsewhere. A Windows build puts the data-protection API (local-machine
// scope) behind the same interface, with no key file (the key path is ignored there).
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavo {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The stored form of a secret.
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // The secret from its stored form. A value without the protected marker is taken as plain text.
  virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

// Whether a stored value carries the protected marker.
bool isProtectedValue(std::string_view stored);

// Where the machine key lives: $TAVO_MACHINE_KEY when set (and not empty); in the installed
// package (built with TAVO_PACKAGED_STATE_DIR) machine.key in its state folder; for root
// /var/lib/tavo-openapi/machine.key; for other users $XDG_STATE_HOME or ~/.local/state, under
// tavo-openapi/machine.key.
std::string machineKeyPath();

// The protector of this computer. The key is created (0600, folder 0700) on the first protect; it is
// never created to unprotect a value, since a new key could not read it anyway.
std::shared_ptr<SecretProtector> machineProtector(std::string keyPath = machineKeyPath());

}  // namespace tavo
