// The console's device endpoints: the list, a probe of one device, and a full refresh.
#include <boost/json.hpp>

#include "http/app.hpp"
#include "http/decode.hpp"
#include "http/respond.hpp"

namespace tavo {

boost::asio::awaitable<void> App::getDevices(http::Request&, http::Response& w, const State&) {
  jsonResponse(w, 200, toJSON(registry_->List()));
  co_return;
}

boost::asio::awaitable<void> App::postDevicesEcho(http::Request& r, http::Response& w, const State& s) {
  std::string key;
  // The record holds a pointer to key, which lives in this coroutine's frame and so outlasts the
  // co_await. A JSON null, as the body or as deviceId, leaves key empty, and the lookup below then
  // runs with an empty string.
  http::Record fields{{std::string_view("deviceId"), &key}};
  if (auto d = co_await http::decode(r, w, std::move(fields)); !d) {
    fail(w, d.error());
    co_return;
  }
  auto stored = registry_->Get(key);
  if (!stored) {
    fail(w, Error::api(404, "DEVICE_NOT_FOUND", "未找到设备"));
    co_return;
  }
  Device probed = co_await probe(s.binding, *stored);
  // Stored before answering, so the registry and the reply carry the same probed device.
  registry_->Put(probed);
  jsonResponse(w, 200, toJSON(probed));
}

boost::asio::awaitable<void> App::postDevicesRefresh(http::Request&, http::Response& w, const State&) {
  auto refreshed = co_await Refresh();
  if (!refreshed) {
    fail(w, refreshed.error());
    co_return;
  }
  // Refresh's result serves only as the error check; the list comes from the registry.
  jsonResponse(w, 200, toJSON(registry_->List()));
}

}  // namespace tavo
