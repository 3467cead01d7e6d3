// One records query to a POS device on the employee's behalf, with one token replacement.
#include <boost/json.hpp>

#include "auth/tokens.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "peer/peer_raw.hpp"
#include "peer/pos_client.hpp"
#include "http/app.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

// The callers' own failure messages speak of the member lookup, whichever caller it is.
Error lookupUnreachableError() {
  return Error::api(504, "POS_MEMBER_LOOKUP_FAILED", "POS 会员开票信息查询连接失败或超时");
}
Error lookupFailedError() {
  return Error::api(502, "POS_MEMBER_LOOKUP_FAILED", "POS 会员开票信息查询失败或返回无效响应");
}
Error tokenRefusedTwiceError() {
  return Error::api(502, "POS_AUTH_REJECTED", "POS 拒绝员工认证，请重新登录员工账号");
}

// The records answer: `success` and `code` as given (absent or null: none), and `records`
// (absent: none; JSON null: an empty array). A member of the wrong type makes it unreadable.
struct recordsEnvelope {
  std::optional<bool> success;
  std::optional<std::int64_t> code;
  std::optional<bj::array> records;
};

Result<recordsEnvelope> readRecordsEnvelope(std::string_view body) {
  auto parsed = parsePeerJSON(body, EnvelopeExtent::wholeBody);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return unexpectedPlain("not a JSON object");
  const bj::object& o = parsed->get_object();
  recordsEnvelope env;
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
      if (records->is_null()) env.records.emplace();
      else if (records->is_array()) env.records = records->get_array();
      else return unexpectedPlain("records: not an array");
    }
  }
  return env;
}

}  // namespace

boost::asio::awaitable<Result<void>> App::posRecordsQuery(Binding binding, std::int64_t employeeVersion,
                                                          std::string url, std::string query, Device device,
                                                          RecordsDecoder decode, RawRecordsDecoder decodeRaw) {
  auto self = shared_from_this();
  std::string noRejectedToken;
  auto token = co_await deviceAuthorization(binding, std::move(noRejectedToken), device);
  if (!token) co_return std::unexpected(token.error());

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (state_->View()->employeeVersion != employeeVersion) co_return std::unexpected(employeeChangedError());
    PosHeaders headers{binding.tenant, device.ID, *token};
    auto req = posRequest("POST", url, query, headers, *clock_);
    if (!req) co_return std::unexpected(req.error());
    // An answer cut off after its head is an unreadable answer, not a missing one.
    auto answer = co_await posSend(*client_, std::move(*req), kPosRecordsLimit, true);
    if (!answer) {
      logLine("records query at " + device.key() + ": " + answer.error().text());
      co_return std::unexpected(lookupUnreachableError());
    }
    auto envelope = answer->bodyTooLarge || answer->bodyBroken
                        ? Result<recordsEnvelope>(unexpectedPlain("answer too large or cut off"))
                        : readRecordsEnvelope(answer->body);
    const bool refused = envelope ? tokenRefused(answer->status, envelope->success, envelope->code)
                                  : answer->status == 401;
    if (!refused) {
      if (!envelope || answer->status != 200 || envelope->success != true || envelope->code != 0 ||
          !envelope->records)
        co_return std::unexpected(lookupFailedError());
      if (auto d = decode(*envelope->records); !d) co_return std::unexpected(lookupFailedError());
      if (decodeRaw) {
        // The envelope was read above, so these members exist and are well-formed.
        std::string_view text = "[]";
        if (auto data = peer::rawMember(answer->body, "data"))
          if (auto records = peer::rawMember(*data, "records"); records && *records != "null") text = *records;
        if (auto d = decodeRaw(text); !d) co_return std::unexpected(lookupFailedError());
      }
      co_return Result<void>{};
    }
    if (attempt == 1) co_return std::unexpected(tokenRefusedTwiceError());
    if (state_->View()->employeeVersion != employeeVersion) co_return std::unexpected(employeeChangedError());
    std::string refusedToken = *token;
    token = co_await deviceAuthorization(binding, std::move(refusedToken), device);
    if (!token) co_return std::unexpected(token.error());
  }
  co_return std::unexpected(tokenRefusedTwiceError());  // not reached
}

}  // namespace tavo
