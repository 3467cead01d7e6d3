// The state file where Windows differs: folders with Chinese names, a file another program holds
// open, and the access list of the folder that holds the secrets. (store_test.cpp covers the
// rest, with the POSIX file modes.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <set>
#include <thread>

#include "core/os_text.hpp"
#include "fakes/service.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kShop = "\xE5\xBA\x97\xE9\x93\xBA";              // 店铺
const std::string kTill = "\xE6\x94\xB6\xE9\x93\xB6";              // 收银
const std::string kName = "\xE6\x97\x97\xE8\x88\xB0\xE5\xBA\x97";  // 旗舰店

Result<void> bindTo(StateStore& store, const std::string& name) {
  return store.update([&](State& s) -> Result<void> {
    s.binding = Binding{"t1", Store{"1001", "S1001", name}, s.deviceSN, "r1"};
    return {};
  });
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(pathText(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StatePaths, FoldersWithChineseNamesAreMadeAndReadUnderTheirNames) {
  TempDir dir;
  const std::string path = pathText(dir.path() / pathFromUTF8(kShop) / pathFromUTF8(kTill) / "state.json");
  auto protector = machineProtector(dir.file("machine.key"));
  {
    auto store = StateStore::open(path, protector);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(bindTo(**store, kName));
  }
  // One folder under its own name (no folder named after the bytes of the UTF-8 text), holding the
  // state file and nothing left over.
  auto top = namesIn(dir.path());
  std::erase(top, "machine.key");  // the key of the Linux protector (Windows keeps its own)
  EXPECT_EQ(top, std::vector<std::string>{kShop});
  EXPECT_EQ(namesIn(dir.path() / pathFromUTF8(kShop) / pathFromUTF8(kTill)), std::vector<std::string>{"state.json"});
  auto again = StateStore::open(path, protector);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->snapshot().binding);
  EXPECT_EQ((*again)->snapshot().binding->store.name, kName);
}

#if defined(_WIN32)

// Holds the file open as a scanner or an editor does (others may read it, no one may replace it)
// until release() or the end.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : h_(CreateFileW(wideFromUTF8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { release(); }
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

TEST(StatePaths, ReplacingAFileAnotherProgramHoldsWaitsForIt) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  auto store = StateStore::open(path, machineProtector(""));
  ASSERT_TRUE(store) << store.error().text();

  // Held for a moment: the update waits and succeeds.
  {
    HeldFile held(path);
    ASSERT_TRUE(held.held()) << GetLastError();
    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      held.release();
    });
    auto r = bindTo(**store, kName);
    releaser.join();
    ASSERT_TRUE(r) << r.error().text();
  }
  auto reread = StateStore::open(path, machineProtector(""));
  ASSERT_TRUE(reread) << reread.error().text();
  ASSERT_TRUE((*reread)->snapshot().binding);
  EXPECT_EQ((*reread)->snapshot().binding->store.name, kName);

  // Held for good: the update fails after a while with Windows' reason, and changes nothing.
  HeldFile held(path);
  ASSERT_TRUE(held.held()) << GetLastError();
  auto r = bindTo(**store, "other");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("replace state " + path + ": ")) << r.error().text();
  EXPECT_NE(r.error().text().find("another program kept the file open"), std::string::npos) << r.error().text();
  EXPECT_EQ((*store)->snapshot().binding->store.name, kName);
  held.release();
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// The access list of a file or folder: whether it is protected from its parent's, and the SIDs
// of its allow entries with whether they are inherited by what a folder holds.
struct Access {
  bool isProtected = false;
  std::set<std::string> sids;
  bool allInheritable = true;
};

Access accessOf(const fs::path& p) {
  Access out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  if (!sd) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
      out.allInheritable = false;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      out.sids.insert(utf8FromWide(text));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return out;
}

std::string processUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buf[256];
  DWORD size = sizeof buf;
  wchar_t* text = nullptr;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf, size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    out = utf8FromWide(text);
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// Wine keeps no access lists of its own: it turns the one a file is made with into the Unix mode
// bits and shows those as a list again (the owner, SYSTEM, and Everyone for "others"), with no
// protection flag and no inheritance.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(StatePaths, TheStateFolderIsOpenOnlyToItsUserSystemAndAdministrators) {
  TempDir dir;
  const fs::path folder = dir.path() / pathFromUTF8(kShop) / "data";
  auto store = StateStore::open(pathText(folder / "state.json"), machineProtector(""));
  ASSERT_TRUE(store) << store.error().text();
  const std::set<std::string> owners{"S-1-5-18", "S-1-5-32-544", processUser()};
  for (const fs::path& made : {folder.parent_path(), folder}) {
    const Access a = accessOf(made);
    if (underWine()) {
      // What Wine can show: the user may use it, and the broad groups may not.
      EXPECT_TRUE(a.sids.contains(processUser())) << pathText(made);
      EXPECT_TRUE(std::includes(owners.begin(), owners.end(), a.sids.begin(), a.sids.end())) << pathText(made);
      continue;
    }
    EXPECT_TRUE(a.isProtected) << pathText(made);
    EXPECT_EQ(a.sids, owners) << pathText(made);
    EXPECT_TRUE(a.allInheritable) << pathText(made);
  }
  // The state file takes the folder's entries, and no one else's.
  if (!underWine()) EXPECT_EQ(accessOf(folder / "state.json").sids, owners);

  // A folder that exists already keeps its own access list.
  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  const Access before = accessOf(existing);
  ASSERT_TRUE(StateStore::open(pathText(existing / "state.json"), machineProtector("")));
  EXPECT_EQ(accessOf(existing).sids, before.sids);
  EXPECT_EQ(accessOf(existing).isProtected, before.isProtected);
}

#endif

}  // namespace
}  // namespace tavo::testing
