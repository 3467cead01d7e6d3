// The peer's own text of members and elements: chosen as the document reader chooses.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "peer/peer_raw.hpp"

namespace tavo::peer {
namespace {

// The exact spelling wins wherever it stands, so DATA, data, Data gives the middle value, 2.
// Without one, the last name that matches when case is ignored wins, so DATA, Data, DATA gives 4.
// Expected values are source text: 1e400, too large for a double, must come back as written.
TEST(PeerRaw, MemberChosenAsTheDocumentReaderChooses) {
  struct Case {
    const char* object;
    const char* name;
    std::optional<std::string_view> want;
  } cases[] = {
      {R"({"a":1,"data":{"records":[1e400]}})", "data", R"({"records":[1e400]})"},
      {R"( { "Data" : [ 1 , 2 ] } )", "data", "[ 1 , 2 ]"},
      {R"({"DATA":1,"data":2,"Data":3})", "data", "2"},
      {R"({"DATA":1,"Data":3,"DATA":4})", "data", "4"},
      {R"({"data":1,"data":2})", "data", "2"},
      {R"({"d\u0061ta":"x\"}"})", "data", R"("x\"}")"},
      {R"({"x":"data","y":{"data":1}})", "data", std::nullopt},
      {R"({})", "data", std::nullopt},
      {R"([{"data":1}])", "data", std::nullopt},
      {R"("data")", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(rawMember(c.object, c.name), c.want);
    // The same member as the document reader's, when there is one.
    const auto doc = boost::json::parse(c.object);
    // get_object needs an object, so the array and string rows end here, after rawMember has had
    // to find nothing in them.
    if (!doc.is_object()) continue;
    const boost::json::value* v = json::findMember(doc.get_object(), c.name);
    ASSERT_EQ(v != nullptr, c.want.has_value());
    if (v) {
      EXPECT_EQ(boost::json::parse(*c.want), *v);
    }
  }
}

// An empty array gives an empty list, but text that is not an array gives nullopt. Commas and
// brackets inside strings or nested values do not split an element, and white space around it is
// dropped.
TEST(PeerRaw, Elements) {
  using Texts = std::vector<std::string_view>;
  EXPECT_EQ(rawElements("[]"), Texts{});
  EXPECT_EQ(rawElements(" [ ] "), Texts{});
  EXPECT_EQ(rawElements(R"([1e400, "a,]b" ,{"x":[1,2]},[[]],null,-0.5])"),
            (Texts{"1e400", R"("a,]b")", R"({"x":[1,2]})", "[[]]", "null", "-0.5"}));
  EXPECT_EQ(rawElements(R"({"a":[1]})"), std::nullopt);
  EXPECT_EQ(rawElements("[}"), std::nullopt);  // not JSON: refused, not looped on
}

}  // namespace
}  // namespace tavo::peer
