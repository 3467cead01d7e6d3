// The OpenAPI: an outside integration's query, checked, forwarded as a signed request on the
// signed-in employee's behalf to the POS device it names, and the device's answer relayed.
#include "core/deadline.hpp"
#include "gateway/answer_scan.hpp"
#include "gateway/query_gateway.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

boost::asio::awaitable<Result<std::string>> QueryGateway::relay(Binding binding, std::int64_t employeeVersion,
                                                                gateway::QueryRoute route, std::string code,
                                                                http::RawObject body) {
  auto self = shared_from_this();
  // A query is only ever answered under the employee who was signed in when it began.
  auto changed = [&] { return state_->view()->employeeVersion != employeeVersion; };

  auto valid = route.detail ? gateway::validateRetailOrderGet(body) : gateway::validateQuery(body);
  if (!valid) co_return std::unexpected(valid.error());
  if (route.id == "keyaccount" && gateway::asksAsDefault(body)) co_return std::unexpected(gateway::asDefaultError());

  auto resolved = co_await devices_->resolveAvailableDevice(code, binding);
  if (!resolved) co_return std::unexpected(resolved.error());
  Device device = co_await devices_->probe(binding, std::move(*resolved));
  devices_->registry().put(device);
  if (!device.online) co_return unexpectedApi(ErrorCode::deviceOffline, device.error);
  if (device.code != code) co_return unexpectedApi(ErrorCode::deviceCodeChanged, "POS 显示编号已变化，请刷新后重试");

  std::string forwarded = gateway::forwardedBody(body);
  body = {};
  std::string url = device.origin() + gateway::devicePath(route, binding.tenant);

  // An answer too large or cut off is not looked into: it is refused as it is.
  EnvelopeSignal signal;
  DeviceAuthorization::RefusedTest refused = [&signal](const http::ClientResponse& answer) {
    if (answer.bodyTooLarge || answer.bodyBroken) return false;
    signal = gateway::scanAnswer(answer.body);
    return tokenRefused(answer.status, signal.lenientSuccess(), signal.lenientCode());
  };
  // An answer whose body breaks off after its head is an unreadable answer, not a missing one.
  PostSettings settings{kPosQueryLimit, true};
  auto sent = co_await authorization_->post(binding, employeeVersion, device, std::move(url), std::move(forwarded),
                                            settings, std::move(refused));
  if (!sent) {
    if (sent.error().kind == PostFailureKind::unreachable)
      co_return unexpectedApi(ErrorCode::posTimeout, "POS 查询连接失败或超时");
    co_return std::unexpected(sent.error().error);
  }
  http::ClientResponse answer = std::move(*sent);
  // A body that stalls until the call's time limit is an answer that did not come in time, as
  // when nothing comes at all; one the device cut off or ended early cannot be read.
  if (answer.bodyBroken && answer.bodyTimedOut)
    co_return unexpectedApi(ErrorCode::posTimeout, "POS 查询连接失败或超时");
  if (answer.bodyTooLarge || answer.bodyBroken)
    co_return unexpectedApi(ErrorCode::posResponseTooLarge, "POS 返回数据过大或读取失败，请缩小查询范围");

  if (!signal.wellFormed())
    co_return unexpectedApi(ErrorCode::posInvalidResponse, "POS 未返回有效业务响应，请核对无路由接口是否可访问");
  if (answer.status < 200 || answer.status > 299)
    co_return unexpectedApi(ErrorCode::posHttpError, "POS 查询返回 HTTP 错误");
  if (changed()) co_return std::unexpected(employeeChangedError());

  if (route.detail && signal.success == true && signal.code == 0) {
    auto enrich = retailOrderTicketTypes(binding, employeeVersion, std::move(answer.body), device);
    auto enriched = co_await withDeadline(std::move(enrich), requestTimeout_);
    // The shared deadline ended the lookups while they waited for the device.
    if (!enriched) co_return unexpectedApi(ErrorCode::posMemberLookupFailed, 504, "POS 会员开票信息查询连接失败或超时");
    if (!*enriched) {
      const Error& e = enriched->error();
      co_return std::unexpected(
          e.isApi() ? e : Error::api(ErrorCode::posInvalidResponse, "POS 零售单查询返回无效记录格式"));
    }
    answer.body = std::move(**enriched);
  }

  if (changed()) co_return std::unexpected(employeeChangedError());
  co_return std::move(answer.body);
}

}  // namespace tavo
