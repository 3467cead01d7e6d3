#pragma once
// The query gateway: an OpenAPI query relayed to the POS device it names, the records query that
// the enrichment of retail order details and the store's device list are made of, and that
// enrichment. The rules without I/O are in query.hpp, answer_scan.hpp and ticket_types.hpp.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/device_authorization.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "devices/device_service.hpp"
#include "gateway/query.hpp"
#include "http/decode.hpp"
#include "state/store.hpp"

namespace tavo {

// Why a records query failed: the lookup itself (the device gave no answer, or none that is a
// records answer: the callers speak of what they looked up), or anything else (the employee's
// token, a change of employee), whose error the callers pass on.
enum class RecordsFailureKind { lookup, other };
struct RecordsFailure {
  RecordsFailureKind kind = RecordsFailureKind::other;
  Error error;
};
template <class T = void>
using RecordsResult = std::expected<T, RecordsFailure>;

class QueryGateway : public CatalogueSource, public std::enable_shared_from_this<QueryGateway> {
 public:
  // requestTimeout bounds the enrichment's lookups together.
  static std::shared_ptr<QueryGateway> make(std::shared_ptr<StateStore> state, std::shared_ptr<DeviceService> devices,
                                            std::shared_ptr<DeviceAuthorization> authorization, const Clock& clock,
                                            std::chrono::milliseconds requestTimeout);

  // An OpenAPI query, whose path matched route and whose body was read: checks the body, resolves
  // the display code to a device, forwards the query for the employee signed in under
  // employeeVersion and gives the device's answer (a retail order detail enriched). Only ever
  // answers under that employee.
  boost::asio::awaitable<Result<std::string>> relay(Binding binding, std::int64_t employeeVersion,
                                                    gateway::QueryRoute route, std::string code, http::RawObject body);

  // Decodes the `records` array of a records query's answer (an empty array for JSON null).
  using RecordsDecoder = std::function<Result<void>(const boost::json::array& records)>;
  // Takes the same `records` as the device wrote them ("[]" for JSON null), for records relayed
  // unexamined; called after decode.
  using RawRecordsDecoder = std::function<Result<void>(std::string_view recordsText)>;
  // One records query (query: a JSON object's text) to the device on the employee's behalf.
  boost::asio::awaitable<RecordsResult<>> posRecordsQuery(Binding binding, std::int64_t employeeVersion,
                                                          std::string url, std::string query, Device device,
                                                          RecordsDecoder decode, RawRecordsDecoder decodeRaw = {});

  // The store's device list from the source device, for the device service.
  boost::asio::awaitable<Result<std::vector<CatalogueRecord>>> deviceCatalogue(Binding binding, Device source) override;

 private:
  QueryGateway() = default;

  // Adds memberCustomer and ticketTypeId to a retail order detail answer; the enriched bytes.
  boost::asio::awaitable<Result<std::string>> retailOrderTicketTypes(Binding binding, std::int64_t employeeVersion,
                                                                     std::string answer, Device device);
  struct MemberInvoiceTypes {
    std::vector<std::optional<std::string>> cifTypes;  // per invoice record: cifType.id, nullopt if no cifType
    std::optional<std::string> customer;               // raw JSON ("null" when missing); none without a link
  };
  // The member's master customer and its latest invoice information.
  boost::asio::awaitable<Result<MemberInvoiceTypes>> memberInvoiceTypes(Binding binding, std::int64_t employeeVersion,
                                                                        std::string memberID, Device device);
  // One records query to a form of the device's generic form-document service.
  boost::asio::awaitable<Result<void>> memberFormQuery(Binding binding, std::int64_t employeeVersion, std::string form,
                                                       std::string query, Device device, RecordsDecoder decode,
                                                       RawRecordsDecoder decodeRaw = {});

  std::shared_ptr<StateStore> state_;
  std::shared_ptr<DeviceService> devices_;
  std::shared_ptr<DeviceAuthorization> authorization_;
  const Clock* clock_ = &systemClock();
  std::chrono::milliseconds requestTimeout_{10000};
};

}  // namespace tavo
