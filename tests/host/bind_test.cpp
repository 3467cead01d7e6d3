#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fakes/service.hpp"
#include "host/bind.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

BindRequest storeOne() { return {"t1", "s1", "S001", "Store One", "remote-1"}; }

class Bind : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("data/state.json");
  std::shared_ptr<SecretProtector> protector = machineProtector(dir.file("key/machine.key"));
};

TEST_F(Bind, RefusesBadValuesWithoutTouchingAnything) {
  struct Case {
    BindRequest r;
    std::string message;
  };
  std::vector<Case> cases{
      {{" ", "s", "c", "n", "r"}, "-tenant must not be empty"},
      {{"t", "", "c", "n", "r"}, "-store-id must not be empty"},
      {{"t", "s", std::string(257, 'x'), "n", "r"}, "-store-code is longer than 256 bytes"},
      {{"t", "s", "c", "a\nb", "r"}, "-store-name must not contain control characters"},
      {{"t", "s", "c", "n", ""}, "-remote-device-id must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = bindStore(path, c.r, protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Bind, BindsAndTheServiceServesTheStore) {
  auto r = bindStore(path, storeOne(), protector);
  ASSERT_TRUE(r) << r.error().text();
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  ASSERT_TRUE(svc.running()) << svc.error()->text();
  State s = svc.root().state().snapshot();
  EXPECT_EQ(r->deviceId, s.deviceSN);
  EXPECT_EQ(s.basicUsername, "admin");
  EXPECT_EQ(s.password.size(), 24u);
  auto status = boost::json::parse(svc.get("/api/status").body);
  EXPECT_EQ(boost::json::serialize(status.at("data").at("binding")),
            R"({"tenant":"t1","store":{"id":"s1","code":"S001","name":"Store One"},"deviceId":")" + s.deviceSN +
                R"(","remoteDeviceId":"remote-1"})");
}

TEST_F(Bind, RefusesWhileTheServiceRuns) {
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  ASSERT_TRUE(svc.running());
  auto r = bindStore(path, storeOne(), protector);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("another tavo-openapi process"), std::string::npos);
  EXPECT_FALSE(svc.root().state().snapshot().binding);
}

TEST_F(Bind, AnotherStoreEndsTheEmployee) {
  ASSERT_TRUE(bindStore(path, storeOne(), protector));
  {
    Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
    signInEmployee(svc.root());
  }
  // The same store again (a new name) keeps the employee.
  BindRequest renamed = storeOne();
  renamed.storeName = "Store One (new sign)";
  auto same = bindStore(path, renamed, protector);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->employeeCleared);

  BindRequest other = storeOne();
  other.storeId = "s2";
  auto moved = bindStore(path, other, protector);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->employeeCleared);
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  State s = svc.root().state().snapshot();
  EXPECT_FALSE(s.employee);
  EXPECT_EQ(s.employeeVersion, 2);
  EXPECT_EQ(s.binding->store.id, "s2");
}

}  // namespace
}  // namespace tavo::testing
