// How the gateway reads a device's answer: the envelope signal it decides on, and the retail order
// detail enrichment's reading and writing.
#include <gtest/gtest.h>

#include "gateway/answer_scan.hpp"
#include "gateway/ticket_types.hpp"

namespace tavo::gateway {
namespace {

// Both readers get the same bodies and must come to the same signal; no expected values are
// written here, so a mistake common to both would not show. The two long codes are the largest
// signed 64-bit integer and the number after it. Other bodies put the names in nested objects, add
// text after the value, or are not JSON at all.
TEST(AnswerScan, AgreesWithTheDocumentReader) {
  const char* bodies[] = {
      R"({"success":true,"code":0,"data":{"records":[{"success":false,"code":7}]}})",
      R"({"SUCCESS":false,"Code":40002})",
      R"({"success":"true","code":0})",
      R"({"success":true,"code":1.0})",
      R"({"success":true,"code":1e2})",
      R"({"success":true,"code":"0"})",
      R"({"success":null,"code":null})",
      R"({"success":true,"code":9223372036854775807})",
      R"({"success":true,"code":9223372036854775808})",
      R"({"success":true,"code":-5,"data":[[[{"code":1}]]]})",
      R"({"success":true,"code":[0]})",
      R"({"data":{"code":0,"success":true}})",
      R"(  {"success":true,"code":0}  )",
      R"({"success":true,"code":0} x)",
      R"({"success":true,"code":0}{})",
      R"([{"success":true,"code":0}])",
      "<html><body>Bad gateway</body></html>",
      "",
      "null",
      R"({"success":true,"code":0)",
      R"({"successful":true,"cod":0})",
      // A name in several spellings: the exact one wins, else the first other spelling to appear;
      // a repeated spelling gives its last value.
      R"({"code":1,"CODE":2})",
      R"({"CODE":2,"code":1})",
      R"({"Code":1,"CODE":2})",
      R"({"Code":1,"CODE":5,"Code":2})",
      R"({"code":1,"code":2,"Code":3})",
      R"({"code":"1","CODE":2})",
      R"({"success":true,"SUCCESS":false})",
      R"({"SUCCESS":false,"success":true})",
      R"({"Success":false,"SUCCESS":true,"code":0})",
  };
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    // want comes from the document reader and serves as the measure for the scanner's result.
    EnvelopeSignal want = readEnvelopeSignal(b), got = scanAnswer(b);
    EXPECT_EQ(got.object, want.object);
    EXPECT_EQ(got.success, want.success);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.wellFormed(), want.wellFormed());
  }
}

// firstRecordText takes the array of records and gives its first element as text, without the
// white space outside strings. Numbers keep their spelling: 1e400 is beyond a double and would be
// lost if it were converted. An empty array and a null first element both give the text null.
TEST(TicketTypes, CustomerRecordKeepsTheDevicesText) {
  struct Case {
    const char* records;
    const char* want;
  } cases[] = {
      {R"( [ {"id" : "c1", "credit":1e400, "tiny":-1e-400, "rate":0.1000000000000000055511151231257827,)"
       R"( "big":123456789012345678901234567890, "z":-0, "e":1E+2, "s":"a b\" ,"} , {"id":"c2"} ])",
       R"({"id":"c1","credit":1e400,"tiny":-1e-400,"rate":0.1000000000000000055511151231257827,)"
       R"("big":123456789012345678901234567890,"z":-0,"e":1E+2,"s":"a b\" ,"})"},
      {"[]", "null"},
      {"[ ]", "null"},
      {"[null]", "null"},
      {R"([[1, 2],{}])", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto text = firstRecordText(c.records);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  // An object that holds the records is refused: the caller has to pass the array itself.
  EXPECT_FALSE(firstRecordText(R"({"records":[]})"));
}

TEST(TicketTypes, Rule) {
  using Types = std::vector<std::optional<std::string>>;
  // Without a type text the code decides: exactly 444 gives 4, everything else tried here, 4444
  // and the empty code included, gives 5.
  EXPECT_EQ(ticketType("444", {}), 4);
  EXPECT_EQ(ticketType("4444", {}), 5);
  EXPECT_EQ(ticketType("", {}), 5);
  // A known type text wins over the code, with the white space around it and its letter case
  // ignored: cif is 1, nif is 2, dni is 3.
  EXPECT_EQ(ticketType("1", Types{std::string(" CIF ")}), 1);
  EXPECT_EQ(ticketType("444", Types{std::string("nif")}), 2);
  EXPECT_EQ(ticketType("1", Types{std::string("Dni\t")}), 3);
  // ruc is none of the three, so the code decides again: 444 gives 4. A missing text in the next
  // line does the same, and 9 gives 5.
  EXPECT_EQ(ticketType("444", Types{std::string("ruc")}), 4);
  EXPECT_EQ(ticketType("9", Types{std::nullopt}), 5);
}

TEST(TicketTypes, ReadingAndWritingTheAnswer) {
  // data null: nothing to enrich.
  auto nullData = readOrderMember(R"({"success":true,"code":0,"data":null})");
  ASSERT_TRUE(nullData);
  // A null data is a successful reading with this flag set, whereas a missing data is an error, as
  // the list of bad answers below shows.
  EXPECT_TRUE(nullData->dataNull);

  auto m = readOrderMember(
      R"({"success":true, "code":0, "message":"ok", "data":{"id":"o1", "amount":1200.50, "big":123456789012345678901234567890,
          "member":{"ID":"m1","code":"444","extra":[1]}, "memberCustomer":{"stale":true}, "lines":[ ]}})");
  ASSERT_TRUE(m);
  // The member's identifier is found although the answer spells its name ID.
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->code, "444");
  // The reading is moved in, so id and code have to be checked before this call. Keys come out in
  // ascending order, the stale memberCustomer gives way to the new one, and numbers keep their
  // digits: 1200.50 does not become 1200.5.
  EXPECT_EQ(enrichedAnswer(std::move(*m), R"({"id":"c1","phone":{"number":"0991"}})", 3),
            R"({"code":0,"data":{"amount":1200.50,"big":123456789012345678901234567890,"id":"o1","lines":[],)"
            R"("member":{"ID":"m1","code":"444","extra":[1]},"memberCustomer":{"id":"c1","phone":{"number":"0991"}},)"
            R"("ticketTypeId":3},"message":"ok","success":true})");

  // A null member is no error: the identifier is empty, and the answer is still given both added
  // keys. The envelope's success and code are not needed for this reading.
  auto none = readOrderMember(R"({"data":{"member":null}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->id, "");
  EXPECT_EQ(enrichedAnswer(std::move(*none), "null", 5),
            R"({"data":{"member":null,"memberCustomer":null,"ticketTypeId":5}})");

  // In turn: no data, data of the wrong kind twice, an array at the top, no JSON, a member that is
  // not an object, and an identifier that is a number.
  for (const char* bad : {R"({"success":true})", R"({"data":[]})", R"({"data":"x"})", "[1]", "<html>",
                          R"({"data":{"member":[]}})", R"({"data":{"member":{"id":7}}})"}) {
    SCOPED_TRACE(bad);
    auto r = readOrderMember(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isApi());  // the proxy answers these as an invalid record format
  }
}

TEST(TicketTypes, FormQueries) {
  EXPECT_EQ(
      memberLinkQuery("m\"1"),
      R"({"filters":[{"property":"member_id:=","value":"m\"1"},{"property":"is_master_customer:=","value":true}],)"
      R"("page":0,"pageSize":0,"probePages":-1})");
  EXPECT_EQ(customerQuery("c1"),
            R"({"filters":[{"property":"id:=","value":"c1"}],"page":0,"pageSize":1,"probePages":-1})");
  // Sorted by time of change, latest first, with id to settle equal times; a page size of 1 then
  // leaves just the latest record.
  EXPECT_EQ(
      invoiceInfoQuery("c1"),
      R"({"filters":[{"property":"customer_id:=","value":"c1"}],"page":0,"pageSize":1,"probePages":-1,)"
      R"("sorters":[{"direction":"desc","property":"lastModifyInfo.time"},{"direction":"asc","property":"id"}]})");
  // The slash in the tenant becomes %2F, so t/1 stays a single segment of the path.
  EXPECT_EQ(formQueryPath("t/1", "MatCustomer"), "/v1/t%2F1/form/document/kavrit/MatCustomer/query");
}

}  // namespace
}  // namespace tavo::gateway
