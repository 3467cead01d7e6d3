// One records query to a POS device on the employee's behalf, and the store's device list that
// the device service loads through it.
#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "gateway/query_gateway.hpp"
#include "peer/peer_raw.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

// The callers' own failure messages speak of the member lookup, whichever caller it is.
Error lookupUnreachableError() {
  return Error::api(ErrorCode::posMemberLookupFailed, 504, "POS 会员开票信息查询连接失败或超时");
}
Error lookupFailedError() {
  return Error::api(ErrorCode::posMemberLookupFailed, "POS 会员开票信息查询失败或返回无效响应");
}

// The records answer: `success` and `code` as given (absent or null: none), and `records`
// (absent: none; JSON null: an empty array). A member of the wrong type makes it unreadable.
struct RecordsEnvelope {
  std::optional<bool> success;
  std::optional<std::int64_t> code;
  std::optional<bj::array> records;
};

Result<RecordsEnvelope> readRecordsEnvelope(std::string_view body) {
  auto parsed = parsePeerJSON(body, EnvelopeExtent::wholeBody);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return unexpectedPlain("not a JSON object");
  const bj::object& o = parsed->get_object();
  RecordsEnvelope env;
  if (const bj::value* v = json::findMember(o, "success"); v && !v->is_null()) {
    if (!v->is_bool()) return unexpectedPlain("success: not a boolean");
    env.success = v->get_bool();
  }
  std::int64_t code = 0;
  if (const bj::value* v = json::findMember(o, "code"); v && !v->is_null()) {
    if (auto r = peer::readInt(o, "code", code); !r) return std::unexpected(r.error());
    env.code = code;
  }
  if (const bj::value* data = json::findMember(o, "data"); data && !data->is_null()) {
    if (!data->is_object()) return unexpectedPlain("data: not an object");
    if (const bj::value* records = json::findMember(data->get_object(), "records")) {
      if (records->is_null())
        env.records.emplace();
      else if (records->is_array())
        env.records = records->get_array();
      else
        return unexpectedPlain("records: not an array");
    }
  }
  return env;
}

}  // namespace

std::shared_ptr<QueryGateway> QueryGateway::make(std::shared_ptr<StateStore> state,
                                                 std::shared_ptr<DeviceService> devices,
                                                 std::shared_ptr<DeviceAuthorization> authorization, const Clock& clock,
                                                 std::chrono::milliseconds requestTimeout) {
  std::shared_ptr<QueryGateway> g(new QueryGateway());
  g->state_ = std::move(state);
  g->devices_ = std::move(devices);
  g->authorization_ = std::move(authorization);
  g->clock_ = &clock;
  g->requestTimeout_ = requestTimeout;
  return g;
}

boost::asio::awaitable<RecordsResult<>> QueryGateway::posRecordsQuery(Binding binding, std::int64_t employeeVersion,
                                                                      std::string url, std::string query, Device device,
                                                                      RecordsDecoder decode,
                                                                      RawRecordsDecoder decodeRaw) {
  auto self = shared_from_this();
  auto lookup = [](Error e) { return std::unexpected(RecordsFailure{RecordsFailureKind::lookup, std::move(e)}); };
  // An answer cut off after its head is an unreadable answer, not a missing one; its envelope is
  // read once, here, for the refusal test and for the records below.
  Result<RecordsEnvelope> envelope = unexpectedPlain("no answer");
  DeviceAuthorization::RefusedTest refused = [&envelope](const http::ClientResponse& answer) {
    envelope = answer.bodyTooLarge || answer.bodyBroken
                   ? Result<RecordsEnvelope>(unexpectedPlain("answer too large or cut off"))
                   : readRecordsEnvelope(answer.body);
    return envelope ? tokenRefused(answer.status, envelope->success, envelope->code) : answer.status == 401;
  };
  PostSettings settings{kPosRecordsLimit, true};
  const std::string key = device.key();
  auto sent = co_await authorization_->post(std::move(binding), employeeVersion, std::move(device), std::move(url),
                                            std::move(query), settings, std::move(refused));
  if (!sent) {
    if (sent.error().kind == PostFailureKind::unreachable) {
      logLine("records query at " + key + ": " + sent.error().error.text());
      co_return lookup(lookupUnreachableError());
    }
    co_return std::unexpected(RecordsFailure{RecordsFailureKind::other, std::move(sent.error().error)});
  }
  const http::ClientResponse& answer = *sent;
  if (!envelope || answer.status != 200 || envelope->success != true || envelope->code != 0 || !envelope->records)
    co_return lookup(lookupFailedError());
  if (auto d = decode(*envelope->records); !d) co_return lookup(lookupFailedError());
  if (decodeRaw) {
    // The envelope was read above, so these members exist and are well-formed.
    std::string_view text = "[]";
    if (auto data = peer::rawMember(answer.body, "data"))
      if (auto records = peer::rawMember(*data, "records"); records && *records != "null") text = *records;
    if (auto d = decodeRaw(text); !d) co_return lookup(lookupFailedError());
  }
  co_return RecordsResult<>{};
}

boost::asio::awaitable<Result<std::vector<CatalogueRecord>>> QueryGateway::deviceCatalogue(Binding binding,
                                                                                           Device source) {
  auto self = shared_from_this();
  const std::int64_t version = state_->snapshot().employeeVersion;
  std::string url = source.origin() + "/v1/" + gateway::escapePathSegment(binding.tenant) + "/device/query";
  std::vector<CatalogueRecord> records;
  RecordsDecoder decode = [&records](const bj::array& a) { return decodeCatalogue(a, records); };
  std::string query = catalogueQuery(binding);
  auto loaded = co_await posRecordsQuery(binding, version, std::move(url), std::move(query), std::move(source), decode);
  if (!loaded) {
    // The lookup's own failure speaks of the device list here.
    if (loaded.error().kind == RecordsFailureKind::lookup)
      co_return unexpectedApi(ErrorCode::posDeviceLookupFailed, loaded.error().error.status,
                              "POS 设备列表查询失败，请检查设备及员工权限");
    co_return std::unexpected(loaded.error().error);
  }
  if (state_->snapshot().employeeVersion != version) co_return std::unexpected(employeeChangedError());
  co_return records;
}

}  // namespace tavo
