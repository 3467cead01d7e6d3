/*
 * Builds the simulator's sample records as JSON objects from a scenario and a device index alone,
 * letting a record's position decide what would otherwise be random. Small helpers turn numbers
 * into ids, local times, amounts and mixed bits, and the two builders assemble records from them.
 * The master builder makes customers before the key accounts that quote them, then adds
 * hand-written links and invoice information that name customers by fixed id. The device builder
 * makes orders first, derives returns from orders and transactions from both, so amounts agree
 * along the chain.
 */
#include "data.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>

namespace tavo::possim {

namespace json = boost::json;

const std::vector<std::string> keyAccountParts = {"customers", "channels", "address", "invoiceInfos", "lastOrder"};
const std::vector<std::string> retailOrderParts = {"lines", "payments", "actionLogs", "logisticsInfos"};
// A dotted entry names a nested member of the transactions built below. "pos.displayCode" lies
// inside an object, but "payments.payWay" lies inside the elements of an array, and findPath does
// not step into arrays.
const std::vector<std::string> retailTransactionParts = {
    "payments", "payments.payWay", "labels", "pos.displayCode", "remark", "sourceRefBill", "taxControlCert"};

namespace {

// The pattern must hold exactly one %ld, because the argument is passed as a long. Results longer
// than 63 characters are cut off, not overrun.
std::string fmt(const char* pattern, long a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a);
  return buf;
}

std::string fmt2(const char* pattern, long a, long b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(std::int64_t days, int& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years starting in March, the leap day is the last day of a
  // year and needs no special case when months are worked out.
  days += 719468;
  // A 400-year cycle has 146097 days. The adjustment for negative input makes the division round
  // down, so that the day within the cycle stays between 0 and 146096.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. For 2024-05-01 (day 19844) the shifted count
  // is 739312, which gives era 5, day 8827 of the era and year 24 of it, hence 2024.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and five of them in a row span 153 days. Day 61 of the year gives
  // mp 2, then day 1 and month 5.
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one year added back.
  y = static_cast<int>(year + (m <= 2));
}

// Store-local time (UTC-5) as RFC 3339, `minutes` after 2024-05-01T09:00:00-05:00.
std::string localTime(std::int64_t minutes) {
  std::int64_t base = 19844LL * 1440 + 9 * 60;  // 2024-05-01 09:00 local, in minutes since epoch
  std::int64_t t = base + minutes;
  // Rounds down for times before 1970, so that the remainder stays between 0 and 1439. With t = -1
  // this gives day -1 and minute 1439, which is 23:59 of the day before.
  std::int64_t days = t >= 0 ? t / 1440 : (t - 1439) / 1440;
  std::int64_t rest = t - days * 1440;
  int y;
  unsigned m, d;
  civil(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:00-05:00", y, m, d, static_cast<int>(rest / 60),
                static_cast<int>(rest % 60));
  return buf;
}

// Sums are kept in whole cents and turned into a double only here, when they enter a record, so
// rounding errors do not add up.
double money(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// A small deterministic mixer, so that sizes and amounts vary without any random source.
std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  // Unsigned arithmetic wraps around by definition, so the result is the same on every platform.
  // Changing a constant or a shift changes the generated line counts, quantities and amounts, and
  // with them the values tests may expect.
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

const char* const companyNames[] = {"Andes Comercial S.A.",      "Pacífico Distribuciones", "Quito Retail Cía. Ltda.",
                                    "Costa Verde Importaciones", "Sierra Alimentos",        "Galápagos Trading"};
const char* const customerNames[] = {"María José Andrade",    "Luis Fernando Paredes", "Ana Lucía Vera",
                                     "Carlos Eduardo Mena",   "Sofía Valentina Ortiz", "Jorge Andrés Salazar",
                                     "Daniela Cristina Ruiz", "Pedro Pablo Castillo",  "Gabriela Torres",
                                     "Miguel Ángel Lema"};
const char* const products[] = {"Arroz 2kg",    "Aceite 1L",    "Café molido 500g", "Leche 1L",
                                "Pan integral", "Atún en lata", "Azúcar 1kg",       "Chocolate 70%"};

json::object storeRef(const Scenario& s) { return {{"id", s.storeId}, {"code", s.storeCode}, {"name", s.storeName}}; }

// The index i starts at 0 and the numbers in the record at 1. Names repeat after ten customers, so
// later ones get their number appended: i = 10 becomes "María José Andrade 11". Every fourth
// birthday is null, starting with the first; the others go back 40 - i years of 365 days, so i = 1
// gives 1985-05-11.
json::object customerRecord(const Scenario& s, int i) {
  int n = i + 1;
  std::string id = fmt("cust-%03ld", n);
  const char* name = customerNames[i % 10];
  json::object phone{{"zone", "+593"}, {"number", fmt("09%08ld", 91234000L + n)}};
  return {{"id", id},
          {"code", fmt("CU%04ld", n)},
          {"name", i < 10 ? std::string(name) : std::string(name) + " " + std::to_string(n)},
          {"email", fmt("cliente%03ld@example.com", n)},
          {"phone", std::move(phone)},
          {"countryId", "EC"},
          {"countryName", "Ecuador"},
          {"provinceId", "EC-P"},
          {"provinceName", "Pichincha"},
          {"cityId", "EC-P-UIO"},
          {"cityName", "Quito"},
          {"postalCode", fmt("1701%02ld", n % 100)},
          {"addressDetail", fmt("Av. Amazonas N%ld-21", n)},
          {"maintainAddressDetail", fmt("Av. Amazonas N%ld-21, Quito", n)},
          {"dni", fmt("17%08ld", 10000000L + n * 7919)},
          {"sex", i % 3 == 0 ? "secrecy" : (i % 3 == 1 ? "female" : "male")},
          {"ageGroup", i % 2 == 0 ? "secrecy" : "30-39"},
          {"birthday", i % 4 == 0 ? json::value(nullptr) : json::value(localTime(-(40 - i) * 525600LL))},
          {"store", storeRef(s)},
          {"createInfo", {{"time", localTime(-400 * 1440 + n * 60)}, {"userName", "admin"}}},
          {"lastModifyInfo", {{"time", localTime(-30 * 1440 + n * 60)}, {"userName", "admin"}}}};
}

// Takes a 0-based member number, while ids count from 1. The two members with the shared code
// still have different ids (mem-004 and mem-005), so only the id tells them apart.
json::object memberRef(int m) {
  // Members 4 and 5 (1-based) carry the final-consumer code 444.
  std::string code = (m == 3 || m == 4) ? "444" : fmt("M%04ld", m + 1);
  return {{"id", fmt("mem-%03ld", m + 1)}, {"code", code}, {"name", customerNames[m % 10]}};
}

}  // namespace

MasterData makeMasterData(const Scenario& s) {
  MasterData md;
  // Each fifth company is disabled, which gives filters on the state something to exclude. With
  // the default of six companies that is co-005 alone.
  for (int i = 0; i < s.data.companies; ++i) {
    int n = i + 1;
    md.companies.push_back(
        {{"id", fmt("co-%03ld", n)},
         {"code", fmt("C%03ld", n)},
         {"name", i < 6 ? std::string(companyNames[i]) : std::string(companyNames[i % 6]) + " " + std::to_string(n)},
         {"taxNo", fmt("17900%05ld001", n)},
         {"taxNoType", {{"id", "ruc"}, {"name", "RUC"}}},
         {"country", {{"id", "EC"}, {"name", "Ecuador"}}},
         {"province", {{"id", "EC-P"}, {"name", "Pichincha"}}},
         {"city", {{"id", "EC-P-UIO"}, {"name", "Quito"}}},
         {"addressDetail", fmt("Av. República E%ld-50", n)},
         {"postalCode", fmt("1701%02ld", n % 100)},
         {"contactPerson", customerNames[(i + 3) % 10]},
         {"contactPhone", fmt("02%07ld", 2500000L + n)},
         {"email", fmt("empresa%03ld@example.com", n)},
         {"state", n % 5 == 0 ? "disabled" : "enabled"}});
  }

  // The links and invoice information below name customers up to cust-008, so a smaller setting
  // must not leave those ids without a record. It also keeps the modulo in the key account loop
  // from dividing by zero.
  int customerCount = s.data.customers < 8 ? 8 : s.data.customers;
  for (int i = 0; i < customerCount; ++i) md.customers.push_back(customerRecord(s, i));

  for (int i = 0; i < s.data.keyAccounts; ++i) {
    int n = i + 1;
    // The first argument is fixed, so the amounts depend on the account number alone. Credit lines
    // run from 5000.00 to 9750.00 and the used part stays below 2500.00, so usage never exceeds
    // the line.
    std::uint32_t h = mix(7, static_cast<std::uint32_t>(n));
    // Wraps around when there are more key accounts than customers. The reference stays valid
    // because md.customers no longer grows at this point.
    const auto& c1 = md.customers[static_cast<std::size_t>(i) % md.customers.size()];
    json::array customers{json::object{{"id", c1.at("id")}, {"code", c1.at("code")}, {"name", c1.at("name")}}};
    md.keyAccounts.push_back(
        {{"id", fmt("ka-%03ld", n)},
         {"code", fmt("KA%03ld", n)},
         {"name", std::string(companyNames[(i + 2) % 6]) + " (cliente " + std::to_string(n) + ")"},
         {"taxNo", fmt("09920%05ld001", n)},
         {"taxNoType", {{"id", "ruc"}, {"name", "RUC"}}},
         {"contractPhone", fmt("04%07ld", 2600000L + n)},
         {"email", fmt("compras%03ld@example.com", n)},
         {"addressDetail", fmt("Av. 9 de Octubre %ld", 100 + n)},
         {"postalCode", fmt("0901%02ld", n % 100)},
         {"asDefault", n == 1},
         {"state", "enabled"},
         {"creditLine", money(500000 + (h % 20) * 25000)},
         {"useCreditLine", money(h % 250000)},
         {"debtAmount", money((h >> 8) % 90000)},
         {"customers", std::move(customers)},
         {"channels", json::array{json::object{{"id", "ch-store"}, {"name", "Tienda"}}}},
         {"address",
          json::array{json::object{
              {"id", fmt("addr-%03ld", n)}, {"addressDetail", fmt("Bodega %ld, Guayaquil", n)}, {"isDefault", true}}}},
         {"invoiceInfos",
          json::array{json::object{
              {"id", fmt("ka-inv-%03ld", n)}, {"cifType", {{"id", "cif"}}}, {"cif", fmt("09920%05ld001", n)}}}},
         {"lastOrder", n % 3 == 0 ? json::value(nullptr)
                                  : json::value(json::object{{"billId", fmt("SO%05ld", n * 13)},
                                                             {"ocrTime", localTime(-n * 1440)}})}});
  }

  // Member links (CustomerMember). Each member is one scenario of the ticket-type rules.
  int link = 0;
  // Link ids follow the order of the calls, so inserting a call in the middle renumbers all later
  // links. The member argument is 0-based: member 0 is mem-001.
  auto addLink = [&](int member, std::string customerId, bool master) {
    ++link;
    json::object m = memberRef(member);
    md.customerMembers.push_back({{"id", fmt("cm-%03ld", link)},
                                  {"member", {{"id", m.at("id")}, {"code", m.at("code")}}},
                                  {"dataRelation", {{"id", std::move(customerId)}}},
                                  {"isMasterCustomer", master}});
  };
  // A link leads on to the invoice information below. Member 0 reaches cust-001, whose newest
  // entry is "cif", and so ends at ticket type 1.
  addLink(0, "cust-001", true);
  addLink(0, "cust-007", false);  // a second, non-master link: only the master filter excludes it
  addLink(1, "cust-002", true);
  addLink(2, "cust-003", true);
  // member 3 (code 444): no link at all
  addLink(4, "cust-004", true);  // code 444, customer without invoice information
  addLink(5, "cust-005", true);
  addLink(6, "cust-006", true);
  addLink(7, "cust-008", true);
  addLink(8, "cust-001", true);  // two different master customers: the lookup must fail
  addLink(8, "cust-002", true);
  addLink(9, "cust-missing", true);  // a link to a customer that has no local record

  // Invoice information (CustomerInfo). Where a customer has several, the newest modification
  // decides, and it is never the one with the smallest id.
  int info = 0;
  // modifiedDay counts days from the base date, so -10 means 2024-04-21. The creation time is the
  // same for all entries and cannot serve to pick the newest. Ids follow the call order here too.
  auto addInfo = [&](const char* customerId, json::value cifType, std::int64_t modifiedDay) {
    ++info;
    md.customerInfos.push_back({{"id", fmt("cinfo-%03ld", info)},
                                {"customer", {{"id", customerId}}},
                                {"cifType", std::move(cifType)},
                                {"cif", fmt("17%08ld001", 20000000L + info)},
                                {"email", fmt("factura%03ld@example.com", info)},
                                {"createInfo", {{"time", localTime(-200 * 1440)}, {"userName", "admin"}}},
                                {"lastModifyInfo", {{"time", localTime(modifiedDay * 1440)}, {"userName", "admin"}}}});
  };
  // Returns a json::value instead of an object, so that the calls can pass either a type or a null
  // through the same parameter.
  auto type = [](const char* id) { return json::value(json::object{{"id", id}}); };
  addInfo("cust-001", type("nif"), -60);
  addInfo("cust-001", type("cif"), -10);  // newest: ticket type 1
  addInfo("cust-002", type("nif"), -20);  // 2
  addInfo("cust-003", type("cif"), -90);
  addInfo("cust-003", type("dni"), -5);           // newest: 3
  addInfo("cust-005", type(" CIF "), -15);        // trimmed, lower-cased: 1
  addInfo("cust-006", type("ruc"), -12);          // unknown type: stays 5
  addInfo("cust-008", json::value(nullptr), -8);  // no type: stays 5
  return md;
}

DeviceData makeDeviceData(const Scenario& s, std::size_t deviceIndex) {
  DeviceData dd;
  // An index beyond the device list throws std::out_of_range here, before any record is made.
  const DeviceSpec& dev = s.devices.at(deviceIndex);
  // The 1-based device number goes into ids, bill numbers, times and the mixer. This keeps ids
  // distinct between devices and lets their orders differ in content.
  long k = static_cast<long>(deviceIndex) + 1;
  json::object cashier{{"id", "emp-cashier"}, {"code", "CJ01"}, {"name", "Caja 1"}};
  json::object warehouse{{"id", "wh-1"}, {"code", "W01"}, {"name", "Bodega principal"}};

  auto payWay = [](int n) {
    return n % 2 == 0 ? json::object{{"id", "cash"}, {"name", "Efectivo"}}
                      : json::object{{"id", "card"}, {"name", "Tarjeta"}};
  };

  for (int i = 0; i < s.data.orders; ++i) {
    long n = i + 1;
    std::uint32_t h = mix(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n));
    std::string id = fmt2("ro-%ld-%04ld", k, n);
    std::string billId = fmt2("TO%02ld%04ld", k, n);
    // Orders are 97 minutes apart, plus one minute per device number. The first order of the first
    // device is thus at 10:38 on the base date.
    std::string ocr = localTime(n * 97 + k);
    json::array lines;
    std::int64_t total = 0;
    // One to three lines. The loop reads product and quantity from different bits of the same
    // hash, so no further mixing is needed.
    int lineCount = 1 + static_cast<int>(h % 3);
    for (int l = 0; l < lineCount; ++l) {
      int p = static_cast<int>((h >> (l * 4)) % 8);
      std::int64_t qty = 1 + (h >> (l * 3 + 5)) % 4;
      // The price depends on the product alone, so a product costs the same in every order: from
      // 0.99 for p = 0 to 10.58 for p = 7. With p = 3 and a quantity of 2, a line is 2 * 510
      // cents, or 10.20.
      std::int64_t price = 99 + p * 137;
      total += qty * price;
      lines.push_back(json::object{
          {"id", id + "-l" + std::to_string(l + 1)},
          {"lineNo", l + 1},
          {"sku", {{"id", fmt("sku-%03ld", p + 1)}, {"code", fmt("P%05ld", p + 1)}, {"name", products[p]}}},
          {"qty", qty},
          {"price", money(price)},
          {"amount", money(qty * price)}});
    }
    // A single payment covers the whole total, so it must be built after the loop has summed the
    // lines.
    json::array payments{
        json::object{{"id", id + "-p1"}, {"payWay", payWay(static_cast<int>(n))}, {"amount", money(total)}}};
    json::object order{{"id", id},
                       {"billId", billId},
                       {"state", "audited"},
                       {"bizState", n % 7 == 0 ? "returned" : "finished"},
                       {"ocrTime", ocr},
                       {"adjustType", n % 6 == 0 ? "adjust" : "normal"},
                       {"warehouse", warehouse},
                       {"store", storeRef(s)},
                       {"pos", {{"id", dev.deviceId}}}};
    // Every eleventh order has no member. Order 11 leaves the key out, order 22 sets it to null
    // and order 33 leaves it out again, so readers meet both forms.
    int member = static_cast<int>((n - 1) % 11);
    if (member < memberScenarioCount) {
      order["member"] = memberRef(member);
    } else if (((n - 1) / 11) % 2 == 1) {
      order["member"] = nullptr;  // alternately absent and null
    }
    order["amount"] = money(total);
    order["dealAmount"] = money(total);
    order["lines"] = std::move(lines);
    order["payments"] = std::move(payments);
    order["actionLogs"] = json::array{json::object{{"time", ocr}, {"action", "create"}, {"userName", "Caja 1"}}};
    order["logisticsInfos"] = json::array{};
    dd.orders.push_back(std::move(order));
  }

  for (int i = 0; i < s.data.returns; ++i) {
    long n = i + 1;
    // Takes every third order and wraps around at the end; with 24 orders, returns 1 to 6 refer to
    // orders 1, 4, 7, 10, 13 and 16. Without orders there is no source, and the return gets an
    // amount of 1.0 and no source bill. The pointer holds because dd.orders does not change in
    // this loop.
    const json::object* source =
        dd.orders.empty() ? nullptr : &dd.orders[static_cast<std::size_t>(i * 3) % dd.orders.size()];
    double amount = source ? source->at("amount").to_number<double>() : 1.0;
    json::object ret{{"id", fmt2("rr-%ld-%04ld", k, n)},
                     {"billId", fmt2("TR%02ld%04ld", k, n)},
                     {"state", "audited"},
                     {"bizState", "finished"},
                     {"ocrTime", localTime(n * 97 + 60 + k)},
                     {"warehouse", warehouse},
                     {"store", storeRef(s)},
                     {"amount", -amount}};
    if (source) {
      ret["sourceBill"] = json::object{{"id", source->at("id")}, {"billId", source->at("billId")}};
      // Copies a null member as null and leaves an absent one absent, so a return shows the same
      // form as its order.
      if (auto m = source->find("member"); m != source->end()) ret["member"] = m->value();
    }
    dd.returns.push_back(std::move(ret));
  }

  // One sale transaction per order and one return transaction per return.
  long seq = 0;
  // Sales and returns share one sequence. After 24 orders the first return transaction is
  // therefore number 25.
  auto addTransaction = [&](const json::object& bill, const char* type, bool isReturn) {
    ++seq;
    double amount = bill.at("amount").to_number<double>();
    // The cast cuts toward zero, so half a cent is added in the direction of the sign first:
    // 1019.9999 becomes 1020 and -1019.9999 becomes -1020.
    std::int64_t cents = static_cast<std::int64_t>(amount * 100 + (amount < 0 ? -0.5 : 0.5));
    // The amount already includes the tax, so the tax is 12/112 of it: 1120 cents contain 120.
    // Division cuts toward zero for both signs, so a return mirrors its sale exactly.
    std::int64_t vat = cents * 12 / 112;
    json::array payments{json::object{
        {"id", fmt2("pay-%ld-%04ld", k, seq)}, {"amount", money(cents)}, {"payWay", payWay(static_cast<int>(seq))}}};
    dd.transactions.push_back({{"id", fmt2("rt-%ld-%04ld", k, seq)},
                               {"billId", fmt2("TX%02ld%04ld", k, seq)},
                               {"sourceBillId", bill.at("billId")},
                               {"type", type},
                               {"bizState", "finished"},
                               {"device", {{"id", dev.deviceId}}},
                               {"cashier", cashier},
                               {"payDate", bill.at("ocrTime")},
                               {"amount", money(cents)},
                               {"dealAmount", money(cents)},
                               {"vatTax", money(vat)},
                               {"returnedQty", isReturn ? 1 : 0},
                               {"returnedAmount", isReturn ? money(-cents) : 0.0},
                               {"payments", std::move(payments)},
                               {"labels", json::array{"pos-sim"}},
                               {"pos", {{"id", dev.deviceId}, {"displayCode", dev.deviceCode}}},
                               {"remark", isReturn ? "Devolución" : ""},
                               {"sourceRefBill", {{"id", bill.at("id")}, {"billId", bill.at("billId")}}},
                               {"taxControlCert", {{"certNo", fmt2("CERT-%ld-%04ld", k, seq)}}}});
  };
  // Orders must come first: the sequence number then equals the order number, and the payment way
  // picked from it matches the one in the order.
  for (const auto& o : dd.orders) addTransaction(o, "sale", false);
  for (const auto& r : dd.returns) addTransaction(r, "return", true);
  return dd;
}

}  // namespace tavo::possim
