// The OpenAPI query behind the Basic gate: the path, the device code and the body are read here;
// the query gateway checks, forwards and relays.
#include "core/utf8.hpp"
#include "front/front.hpp"
#include "front/respond.hpp"
#include "gateway/query.hpp"
#include "http/decode.hpp"

namespace tavo {

boost::asio::awaitable<void> Front::postQuery(http::Request& r, http::Response& w, const Binding& binding) {
  // A query is only ever answered under the employee who was signed in when it began.
  const std::int64_t version = state_->view()->employeeVersion;

  auto route = gateway::matchQueryPath(r.method, r.path);
  // Counted by the interface's own id ("retailorder_get" for the detail), never by what the
  // caller wrote: an unknown path is "unknown".
  std::string interfaceId = !route ? "unknown" : route->detail ? "retailorder_get" : route->id;
  auto fail = [&](http::Response& w, const Error& e) {
    metrics_->query(interfaceId, e.isApi() ? std::string_view(e.code) : std::string_view("INTERNAL"));
    tavo::fail(w, e);
  };
  if (!route) {
    fail(w, gateway::notWhitelistedError());
    co_return;
  }
  std::string code(utf8::trimSpace(r.headers.get("x-device-code")));
  if (code.empty()) {
    fail(w, Error::api(ErrorCode::deviceCodeRequired, "请求头 x-device-code 不能为空"));
    co_return;
  }
  std::optional<http::RawObject> body;
  if (auto decoded = co_await http::decode(r, w, body); !decoded) {
    fail(w, decoded.error());
    co_return;
  }
  if (!body) {
    fail(w, Error::api(ErrorCode::invalidQuery, "查询体必须是 JSON 对象"));
    co_return;
  }

  auto answer = co_await gateway_->relay(binding, version, std::move(*route), std::move(code), std::move(*body));
  if (!answer) {
    fail(w, answer.error());
    co_return;
  }
  metrics_->query(interfaceId, "OK");
  metrics_->relayedBytes(answer->size());
  // The device's answer goes back byte for byte.
  w.status = 200;
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(*answer);
}

}  // namespace tavo
