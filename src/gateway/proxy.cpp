// The OpenAPI: an outside integration's query, checked, forwarded as a signed request on the
// signed-in employee's behalf to the POS device it names, and the device's answer relayed.
#include "core/deadline.hpp"
#include "core/utf8.hpp"
#include "peer/pos_client.hpp"
#include "gateway/answer_scan.hpp"
#include "gateway/query.hpp"
#include "http/app.hpp"
#include "http/decode.hpp"
#include "http/respond.hpp"

namespace tavo {

namespace {

Error credentialsChanged() { return Error::api(409, "CREDENTIALS_CHANGED", "员工已变化，请重试查询"); }

}  // namespace

boost::asio::awaitable<void> App::proxy(http::Request& r, http::Response& w, const Binding& binding) {
  // A query is only ever answered under the employee who was signed in when it began.
  const std::int64_t version = state_->View()->employeeVersion;
  auto changed = [&] { return state_->View()->employeeVersion != version; };

  auto route = gateway::matchQueryPath(r.method, r.path);
  if (!route) {
    fail(w, gateway::notWhitelistedError());
    co_return;
  }
  const std::string code(utf8::trimSpace(r.headers.get("x-device-code")));
  if (code.empty()) {
    fail(w, Error::api(400, "DEVICE_CODE_REQUIRED", "请求头 x-device-code 不能为空"));
    co_return;
  }

  std::optional<http::RawObject> body;
  if (auto decoded = co_await http::decode(r, w, body); !decoded) {
    fail(w, decoded.error());
    co_return;
  }
  if (!body) {
    fail(w, Error::api(400, "INVALID_QUERY", "查询体必须是 JSON 对象"));
    co_return;
  }
  auto valid = route->detail ? gateway::validateRetailOrderGet(*body) : gateway::validateQuery(*body);
  if (!valid) {
    fail(w, valid.error());
    co_return;
  }
  if (route->id == "keyaccount" && gateway::asksAsDefault(*body)) {
    fail(w, gateway::asDefaultError());
    co_return;
  }

  auto resolved = co_await resolveAvailableDevice(code, binding);
  if (!resolved) {
    fail(w, resolved.error());
    co_return;
  }
  Device device = co_await probe(binding, std::move(*resolved));
  registry_->Put(device);
  if (!device.Online) {
    fail(w, Error::api(503, "DEVICE_OFFLINE", device.Error));
    co_return;
  }
  if (device.Code != code) {
    fail(w, Error::api(409, "DEVICE_CODE_CHANGED", "POS 显示编号已变化，请刷新后重试"));
    co_return;
  }

  const std::string forwarded = gateway::forwardedBody(*body);
  body.reset();
  const std::string url = device.origin() + gateway::devicePath(*route, binding.tenant);

  auto authorization = co_await deviceAuthorization(binding, std::string(), device);
  if (!authorization) {
    fail(w, authorization.error());
    co_return;
  }
  std::string bearer = std::move(*authorization);

  http::ClientResponse answer;
  EnvelopeSignal signal;
  for (int attempt = 0;; ++attempt) {
    if (changed()) {
      fail(w, credentialsChanged());
      co_return;
    }
    auto request = posRequest("POST", url, forwarded, PosHeaders{binding.tenant, device.ID, bearer}, *clock_);
    if (!request) {
      fail(w, request.error());
      co_return;
    }
    auto sent = co_await posSend(*client_, std::move(*request), kPosQueryLimit);
    if (!sent) {
      fail(w, Error::api(504, "POS_TIMEOUT", "POS 查询连接失败或超时"));
      co_return;
    }
    if (sent->bodyTooLarge) {
      fail(w, Error::api(502, "POS_RESPONSE_TOO_LARGE", "POS 返回数据过大或读取失败，请缩小查询范围"));
      co_return;
    }
    answer = std::move(*sent);
    signal = gateway::scanAnswer(answer.body);
    if (!tokenRefused(answer.status, signal.lenientSuccess(), signal.lenientCode())) break;
    if (attempt == 1) {
      fail(w, Error::api(502, "POS_AUTH_REJECTED", "POS 拒绝员工认证，请重新登录员工账号"));
      co_return;
    }
    if (changed()) {
      fail(w, credentialsChanged());
      co_return;
    }
    auto renewed = co_await deviceAuthorization(binding, bearer, device);
    if (!renewed) {
      fail(w, renewed.error());
      co_return;
    }
    bearer = std::move(*renewed);
  }

  if (!signal.wellFormed()) {
    fail(w, Error::api(502, "POS_INVALID_RESPONSE", "POS 未返回有效业务响应，请核对无路由接口是否可访问"));
    co_return;
  }
  if (answer.status < 200 || answer.status > 299) {
    fail(w, Error::api(502, "POS_HTTP_ERROR", "POS 查询返回 HTTP 错误"));
    co_return;
  }
  if (changed()) {
    fail(w, credentialsChanged());
    co_return;
  }

  if (route->detail && signal.success == true && signal.code == 0) {
    auto enrich = retailOrderTicketTypes(binding, version, std::move(answer.body), device);
    auto enriched = co_await withDeadline(std::move(enrich), config_.RequestTimeout);
    if (!enriched) {
      // The shared deadline ended the lookups while they waited for the device.
      fail(w, Error::api(504, "POS_MEMBER_LOOKUP_FAILED", "POS 会员开票信息查询连接失败或超时"));
      co_return;
    }
    if (!*enriched) {
      const Error& e = enriched->error();
      fail(w, e.isApi() ? e : Error::api(502, "POS_INVALID_RESPONSE", "POS 零售单查询返回无效记录格式"));
      co_return;
    }
    answer.body = std::move(**enriched);
  }

  if (changed()) {
    fail(w, credentialsChanged());
    co_return;
  }
  w.status = 200;
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(answer.body);
}

}  // namespace tavo
