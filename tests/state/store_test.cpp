// The state file: layout, first start, atomic updates and passwords at rest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/service.hpp"
#include "host/root.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes exact, so before and after copies can be compared as strings. A
  // file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller goes on to open it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Lists entries of every kind, folders and links included, by name prefix alone. The iteration
// order is unspecified, so a caller comparing the whole list must sort it first.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".state-")) out.push_back(e.path().string());
  return out;
}

class StateFile : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of the protector and the path both call it, and
  // members are initialized in declaration order.
  TempDir dir;
  std::shared_ptr<SecretProtector> protector = machineProtector(dir.file("key/machine.key"));
  std::string path = dir.file("data/nested/state.json");

  // A failed open is recorded as a non-fatal failure and gives a null pointer. Each call loads the
  // file anew with the same protector, so a second call shows what really reached the disk.
  std::shared_ptr<StateStore> open() {
    auto s = StateStore::open(path, protector);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }

  // The service's components over the state file (its first start's defaults, its instance lock),
  // with no server and no task started.
  Result<std::shared_ptr<ServiceRoot>> openRoot() {
    Config config;
    config.statePath = path;
    config.interface = "tavo-test-none";
    ServiceDeps deps;
    deps.protector = protector;
    deps.backgroundRefresh = false;
    return ServiceRoot::create(config, ioc.get_executor(), deps);
  }
  boost::asio::io_context ioc;  // where the components would run; never run here
};

TEST_F(StateFile, FirstStartWritesDeviceSNInPrivateFolder) {
  auto store = open();
  State s = store->snapshot();
  // 64 lower-case hex digits, which is the length of 32 bytes written as hex.
  EXPECT_EQ(s.deviceSN.size(), 64u);
  EXPECT_EQ(s.deviceSN.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data/nested").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving only the
  // permissions: owner only, for the folder and for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(dir.file("data/nested")).empty());
}

TEST_F(StateFile, LayoutOrderAndEscaping) {
  auto store = open();
  ASSERT_TRUE(store->update([](State& s) -> Result<void> {
    s.binding = Binding{"t<1>", Store{"s1", "S&1", "店"}, "dev", "remote"};
    s.basicUsername = "admin";
    s.employee =
        EmployeeCredential{"login", "pw", "id", "code", "name", "", "138", {"id", "code", "name", "t", "", "", ""}};
    s.employeeVersion = 3;
    return {};
  }));
  std::string text = readFile(path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("t<1>"), std::string::npos);
  EXPECT_NE(text.find("\"tenant\": \"t\\u003c1\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("\"code\": \"S\\u00261\""), std::string::npos);
  // Members in declared order, empty optional members left out.
  std::vector<std::string> order{"\"deviceSN\"",      "\"binding\"",  "\"password\"",       "\"credentialVersion\"",
                                 "\"basicUsername\"", "\"employee\"", "\"employeeVersion\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    // The line break and exactly two spaces match top-level members only, so the password nested
    // inside the employee cannot stand in for the outer one. Each search starts at the previous
    // match, so a member written too early is not found.
    auto found = text.find("\n  " + key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(text.find("\"zone\""), std::string::npos);
  EXPECT_NE(text.find("\"phone\": \"138\""), std::string::npos);
}

TEST_F(StateFile, PasswordsAreProtectedAtRestAndPlainOnesAccepted) {
  // Written before the first open, so the store loads this file instead of creating one.
  writeFile(
      path,
      R"({"deviceSN":"abc","password":"plain-basic","employee":{"loginId":"l","password":"plain-emp"},"extra":1})");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().password, "plain-basic");
  EXPECT_EQ(store->snapshot().employee->password, "plain-emp");
  // Even an update that changes nothing rewrites the file, and this is what replaces the plain
  // passwords on disk.
  ASSERT_TRUE(store->update([](State&) -> Result<void> { return {}; }));
  std::string text = readFile(path);
  EXPECT_EQ(text.find("plain-basic"), std::string::npos);
  EXPECT_EQ(text.find("plain-emp"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);  // unknown members go at the next write
  auto again = open();
  EXPECT_EQ(again->snapshot().password, "plain-basic");
  EXPECT_EQ(again->snapshot().employee->password, "plain-emp");
}

TEST_F(StateFile, ProtectedValuesNeedThisComputersKey) {
  open();
  std::string before = readFile(path);
  // A key file at another path plays the part of another computer. The open has to fail, not start
  // afresh, and must leave the file byte for byte as it was.
  auto elsewhere = StateStore::open(path, machineProtector(dir.file("other/machine.key")));
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().text().find(path), std::string::npos);
  EXPECT_EQ(readFile(path), before);
}

TEST_F(StateFile, InvalidFilesAreRefusedAndLeftAlone) {
  struct Case {
    std::string content, message;
  };
  // Each message is a fragment looked for in the error text. An empty file is refused as bad JSON
  // and not taken for a first start, while "{}" parses but lacks the required member.
  for (const auto& c : std::vector<Case>{{"{}", "state has no device SN"},
                                         {"", "invalid JSON"},
                                         {"{\"deviceSN\":", "invalid JSON"},
                                         {"{\"deviceSN\":5}", "deviceSN"}}) {
    SCOPED_TRACE(c.content);
    writeFile(path, c.content);
    auto s = StateStore::open(path, protector);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.message), std::string::npos) << s.error().text();
    EXPECT_EQ(readFile(path), c.content);
  }
}

TEST_F(StateFile, FailedUpdatesChangeNothing) {
  auto store = open();
  std::string before = readFile(path);
  State old = store->snapshot();
  const std::uint64_t version = store->version();

  auto refused = store->update([](State& s) -> Result<void> {
    s.credentialVersion = 99;
    return unexpectedApi(409, "CREDENTIALS_CHANGED", "x");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CREDENTIALS_CHANGED");
  EXPECT_EQ(store->snapshot().credentialVersion, 0);

  // The rename cannot replace a folder: the update fails, no temporary file is left.
  fs::rename(path, path + ".bak");
  fs::create_directories(path + "/blocker");
  auto failed = store->update([](State& s) -> Result<void> {
    s.credentialVersion = 5;
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().isApi());
  EXPECT_TRUE(leftovers(dir.file("data/nested")).empty());
  EXPECT_EQ(store->snapshot().credentialVersion, 0);
  fs::remove_all(path);
  fs::rename(path + ".bak", path);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(store->snapshot().deviceSN, old.deviceSN);
  EXPECT_EQ(store->version(), version) << "nothing was committed";
}

// Readers keep what they made from a state by its version (the status answer), so a version
// names one committed state: a new one with every commit, never one that another store, or an
// earlier opening of the same file, has given.
TEST_F(StateFile, EveryCommittedStateHasAVersionOfItsOwn) {
  std::set<std::uint64_t> seen;
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_TRUE(seen.insert(first->version()).second);
  auto other = StateStore::open(dir.file("other/state.json"), protector);
  ASSERT_TRUE(other);
  EXPECT_TRUE(seen.insert((*other)->version()).second);
  for (int i = 0; i < 3; ++i) {
    const auto before = first->view();
    ASSERT_TRUE(first->update([](State& s) -> Result<void> {
      ++s.credentialVersion;
      return {};
    }));
    EXPECT_NE(first->view(), before);
    EXPECT_TRUE(seen.insert(first->version()).second);
  }
  first.reset();
  auto again = open();  // the same file, as it was left
  ASSERT_TRUE(again);
  EXPECT_EQ(again->snapshot().credentialVersion, 3);
  EXPECT_TRUE(seen.insert(again->version()).second);
}

TEST_F(StateFile, OpeningRemovesTemporaryFilesLeftByAnUpdateThatWasCutOff) {
  open();
  const std::string sn = open()->snapshot().deviceSN;
  fs::path folder = fs::path(path).parent_path();
  // What an update killed before its rename leaves behind, and names that only look alike.
  writeFile((folder / ".state-a1B2c3").string(), "{\"deviceSN\":\"old\",\"openApiPassword\":\"secret\"}");
  writeFile((folder / ".state-Zz9yX8").string(), "");
  // The cleaned names have six characters after ".state-", as in a1B2c3. Here "short" has five,
  // "toolong1" has eight, and "state-abcdef" lacks the leading dot.
  for (const char* keep : {".state-short", ".state-toolong1", "state-abcdef", "notes.txt"})
    writeFile((folder / keep).string(), "keep");
  // This name and the link's below do have six characters after the prefix, so only their file
  // type saves them.
  fs::create_directories(folder / ".state-dir123");
  fs::create_symlink(dir.file("key/machine.key"), folder / ".state-link12");

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().deviceSN, sn);
  auto left = leftovers(folder);
  std::sort(left.begin(), left.end());
  // Only regular files with the temporary name go.
  EXPECT_EQ(left,
            (std::vector<std::string>{(folder / ".state-dir123").string(), (folder / ".state-link12").string(),
                                      (folder / ".state-short").string(), (folder / ".state-toolong1").string()}));
  // The helper lists only names starting with ".state-", so these two need their own checks.
  EXPECT_TRUE(fs::exists(folder / "state-abcdef"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.file("key/machine.key")));
}

TEST_F(StateFile, SnapshotsNeverSeeAHalfDoneUpdate) {
  auto store = open();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 50; ++i)
      (void)store->update([i](State& s) -> Result<void> {
        // Both fields get the same number in one update, so a reader that caught it halfway would
        // see a pair such as 7 and 6.
        s.credentialVersion = i;
        s.employeeVersion = i;
        return {};
      });
    done = true;
  });
  // Stops when the writer is finished; the upper limit keeps the loop finite in any case.
  for (int i = 0; i < 100000 && !done; ++i) {
    State s = store->snapshot();
    ASSERT_EQ(s.credentialVersion, s.employeeVersion);
  }
  writer.join();
  EXPECT_EQ(store->snapshot().credentialVersion, 50);
}

TEST_F(StateFile, NewAddsBasicDefaultsAndKeepsExisting) {
  {
    auto root = openRoot();
    ASSERT_TRUE(root) << root.error().text();
    State s = (*root)->state().snapshot();
    EXPECT_EQ(s.basicUsername, "admin");
    EXPECT_EQ(s.password.size(), 24u);
    EXPECT_EQ(s.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  writeFile(path, R"({"deviceSN":"abc","password":"keep-me","basicUsername":""})");
  {
    auto root = openRoot();
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ((*root)->state().snapshot().password, "keep-me");
    EXPECT_EQ((*root)->state().snapshot().basicUsername, "admin");
  }
  writeFile(path, R"({"deviceSN":"abc","basicUsername":"ops"})");
  {
    auto root = openRoot();
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ((*root)->state().snapshot().basicUsername, "ops");
    EXPECT_EQ((*root)->state().snapshot().password.size(), 24u);
  }
}

TEST_F(StateFile, OneServicePerStateFile) {
  auto first = openRoot();
  ASSERT_TRUE(first) << first.error().text();
  auto second = openRoot();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("another tavo-openapi process"), std::string::npos);
}

}  // namespace
}  // namespace tavo::testing
