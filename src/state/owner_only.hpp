#pragma once
// Files that hold secrets on Windows: an access list of their own, not their folder's.
#if defined(_WIN32)
#include <string>

#include "core/error.hpp"

namespace tavo {

// The access list (as SDDL) that gives full control to this process's user, SYSTEM and
// Administrators and to no one else, protected from its parent's inheritance. With inherit, the
// files and folders made inside a folder carrying it get the same entries.
Result<std::string> ownerOnlySDDL(bool inherit);

}  // namespace tavo
#endif
