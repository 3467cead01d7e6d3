// GET /api/interfaces over HTTP against the running service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

// The state is bound and an employee signed in before the first request, because the catalogue is
// given only to a session; without the cookie the same address answers 401.
TEST(InterfacesEndpoint, SessionGetsTheCatalogue) {
  Service svc;
  bindState(svc.root());
  std::string cookie = signInEmployee(svc.root());

  auto a = svc.get("/api/interfaces", {{"Cookie", cookie}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto v = boost::json::parse(a.body);
  EXPECT_EQ(v.at("code"), 0);
  EXPECT_EQ(v.at("success"), true);
  const auto& list = v.at("data").as_array();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[3].at("id"), "retailorder-get");

  EXPECT_EQ(svc.get("/api/interfaces").status, 401);  // no session
  // The cookie is sent here too, so the 404 is due to the method and not to a missing session.
  auto post = svc.call({"POST", "/api/interfaces", {{"Cookie", cookie}}, "{}"});
  EXPECT_EQ(post.status, 404);
  EXPECT_NE(post.body.find("\"NOT_FOUND\""), std::string::npos);
}

}  // namespace
}  // namespace tavo::testing
