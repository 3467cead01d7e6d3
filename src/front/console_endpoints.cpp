// The console's own endpoints: status, settings, the system page, the OpenAPI Basic credentials,
// logout, the catalogue of query interfaces and the devices.
#include <algorithm>
#include <array>
#include <memory>
#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "front/front.hpp"
#include "front/respond.hpp"
#include "gateway/catalog.hpp"
#include "http/decode.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

// Gives the store binding as JSON, or JSON null while the store is unbound, so a caller can put
// the result under a key without checking first.
bj::value bindingJSON(const State& s) {
  if (!s.binding) return nullptr;
  return toJSON(*s.binding);
}

// The device list with each device's calls of the last hour beside its record, as `health`:
// calls, failures, medianLatencyMs, and when the last failure happened (lastFailedAt, the zero
// time if none is remembered) with its reason (lastFailure: a key the console translates).
bj::array devicesWithHealth(const std::vector<Device>& devices, const DeviceHealthRecords& records) {
  bj::array out = toJSON(devices);
  for (std::size_t i = 0; i < devices.size() && i < out.size(); ++i) {
    const DeviceHealth h = records.health(devices[i].key(), devices[i].id);
    bj::object health;
    health["calls"] = h.calls;
    health["failures"] = h.failures;
    health["medianLatencyMs"] = h.medianLatencyMs;
    health["lastFailedAt"] = formatTime(h.lastFailedAt.value_or(kZeroTime));
    health["lastFailure"] = h.lastFailedAt ? deviceFailureName(h.lastFailure) : std::string_view();
    out[i].as_object()["health"] = std::move(health);
  }
  return out;
}

}  // namespace

namespace {

// The status answer is what the console polls and what integrations use as their health check,
// and it is the same bytes for as long as what it shows stays the same: it is made once and reused
// on each worker thread until the state, the discovery problem or the request's authentication
// differs. The state and the discovery problem are known by their versions, so that unchanged
// ones are read without a lock.
struct StatusAnswers {
  std::uint64_t version = 0;
  std::shared_ptr<const State> state;
  std::uint64_t discoveryVersion = 0;
  std::string discoveryError;
  std::array<std::string, 2> envelopes;  // by authentication; empty: not made yet
};

}  // namespace

void Front::getStatus(http::Request& r, http::Response& w) {
  // Versions are unique in the process, so one front's answers are never taken for another's.
  thread_local StatusAnswers cache;
  if (const std::uint64_t version = state_->version(); version != cache.version) {
    cache.state = state_->view();
    cache.version = version;
    cache.envelopes = {};
  }
  if (const std::uint64_t version = devices_->discoveryErrorVersion(); version != cache.discoveryVersion) {
    cache.discoveryError = devices_->discoveryError();
    cache.discoveryVersion = version;
    cache.envelopes = {};
  }
  const State& s = *cache.state;
  const bool authed = sessions_.authenticated(r, s.employee.has_value(), s.employeeVersion);
  std::string& envelope = cache.envelopes[authed ? 1 : 0];
  if (!envelope.empty()) {
    jsonEnvelope(w, 200, envelope);
    return;
  }
  // Written straight into text (members in alphabetical order).
  std::string data = authed ? "{\"authenticated\":true,\"binding\":" : "{\"authenticated\":false,\"binding\":";
  if (s.binding)
    json::appendCompact(data, toJSON(*s.binding));
  else
    data += "null";
  data += ",\"deviceSN\":";
  json::appendString(data, s.deviceSN);
  data += ",\"discoveryError\":";
  json::appendString(data, cache.discoveryError);
  data += ",\"employee\":";
  if (authed && s.employee)
    json::appendCompact(data, employeeSummary(*s.employee));
  else
    data += "null";
  data += ",\"needsSetup\":false}";
  jsonResponseRaw(w, 200, data);
  envelope = w.body;
}

boost::asio::awaitable<void> Front::getSettings(http::Request&, http::Response& w, const State& s) {
  bj::object o;
  o["binding"] = bindingJSON(s);
  o["deviceSN"] = s.deviceSN;
  // The HTTPS listener, when there is one, so that the console can tell integrators how to trust
  // its certificate. Without it the answer is as it always was.
  if (https_) {
    bj::object h;
    h["port"] = https_->port;
    h["fingerprint"] = https_->fingerprint;
    h["certificateFile"] = https_->certificateFile;
    h["selfSigned"] = https_->selfSigned;
    h["validUntil"] = https_->validUntil;
    o["https"] = std::move(h);
  }
  jsonResponse(w, 200, o);
  co_return;
}

void Front::setListenAddresses(std::vector<std::string> addresses) {
  // listen_ is shared with getSystem, which reads it under the same mutex.
  std::lock_guard lock(listenMu_);
  listen_ = std::move(addresses);
}

// Gathers the system page from three sources: the fixed facts in system_, the listen addresses
// under their lock, and the device service's current discovery state.
boost::asio::awaitable<void> Front::getSystem(http::Request&, http::Response& w, const State&) {
  const TimePoint now = clock_->now();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - system_.startedAt);
  bj::array listen;
  {
    // The block ends the lock as soon as the addresses are copied, so it is not held during the
    // calls to the device service below.
    std::lock_guard lock(listenMu_);
    for (const auto& a : listen_) listen.emplace_back(a);
  }
  const DiscoveryStatus d = devices_->discoveryStatus();
  bj::array listening;
  for (const auto& i : d.listening) listening.emplace_back(bj::object{{"address", i.address}, {"name", i.name}});
  bj::array addresses;
  for (const auto& a : devices_->privateAddresses()) addresses.emplace_back(a);
  bj::object o;
  o["accessLog"] = system_.accessLog;
  o["discovery"] = bj::object{
      {"error", d.error}, {"interface", d.interface}, {"listening", std::move(listening)}, {"started", d.started}};
  o["listen"] = std::move(listen);
  o["privateAddresses"] = std::move(addresses);
  o["processLog"] = system_.processLog;
  o["startedAt"] = formatTime(system_.startedAt);
  o["statePath"] = system_.statePath;
  // Whole seconds, never negative: if the clock is set back from 12:00:10 at start to 12:00:05
  // now, the difference of -5 is shown as 0.
  o["uptimeSeconds"] = std::max<std::int64_t>(0, uptime.count());
  o["version"] = system_.version;
  jsonResponse(w, 200, o);
  co_return;
}

boost::asio::awaitable<void> Front::getBasicAuth(http::Request&, http::Response& w, const State& s) {
  bj::object o;
  o["password"] = s.password;
  // The same fallback as in basicGate, so the name shown is the one the gate accepts while none
  // has been saved.
  o["username"] = s.basicUsername.empty() ? std::string("admin") : s.basicUsername;
  jsonResponse(w, 200, o);
  co_return;
}

boost::asio::awaitable<void> Front::putBasicAuth(http::Request& r, http::Response& w, const State& s) {
  std::string username, password;
  // Built outside the co_await: g++ 12 mishandles braced string literals inside one.
  http::Record fields{{std::string_view("username"), &username}, {std::string_view("password"), &password}};
  if (auto d = co_await http::decode(r, w, std::move(fields)); !d) {
    fail(w, d.error());
    co_return;
  }
  std::string user(utf8::trimSpace(username));
  if (user.empty() || user.size() > 256 || user.find_first_of(":\r\n") != std::string::npos) {
    fail(w, Error::api(ErrorCode::invalidBasicUsername, "Basic 用户名不能为空或包含冒号、换行"));
    co_return;
  }
  if (utf8::countRunes(password) < 6 || password.size() > 256) {
    fail(w, Error::api(ErrorCode::invalidPassword, "密码需要 6 至 256 个字符"));
    co_return;
  }
  const std::int64_t seenVersion = s.employeeVersion;
  auto updated = state_->update([&](State& st) -> Result<void> {
    if (st.employeeVersion != seenVersion)
      return std::unexpected(credentialsChangedError(CredentialChange::employeeSettings));
    st.password = password;
    st.basicUsername = user;
    st.credentialVersion += 1;
    return {};
  });
  if (!updated) {
    fail(w, updated.error().wrap("save Basic credentials"));
    co_return;
  }
  jsonResponse(w, 200, nullptr);
}

boost::asio::awaitable<void> Front::postLogout(http::Request& r, http::Response& w, const State&) {
  sessions_.logout(r, w);
  jsonResponse(w, 200, nullptr);
  co_return;
}

boost::asio::awaitable<void> Front::getInterfaces(http::Request&, http::Response& w, const State&) {
  jsonResponse(w, 200, gateway::toJSON(gateway::catalog()));
  co_return;
}

boost::asio::awaitable<void> Front::getDevices(http::Request&, http::Response& w, const State&) {
  jsonResponse(w, 200, devicesWithHealth(devices_->registry().list(), devices_->health()));
  co_return;
}

boost::asio::awaitable<void> Front::postDevicesEcho(http::Request& r, http::Response& w, const State& s) {
  std::string key;
  http::Record fields{{std::string_view("deviceId"), &key}};
  if (auto d = co_await http::decode(r, w, std::move(fields)); !d) {
    fail(w, d.error());
    co_return;
  }
  auto stored = devices_->registry().get(key);
  if (!stored) {
    fail(w, Error::api(ErrorCode::deviceNotFound, "未找到设备"));
    co_return;
  }
  Device probed = co_await devices_->probe(s.binding, *stored);
  devices_->registry().put(probed);
  jsonResponse(w, 200, toJSON(probed));
}

boost::asio::awaitable<void> Front::postDevicesRefresh(http::Request&, http::Response& w, const State&) {
  auto refreshed = co_await devices_->refresh();
  if (!refreshed) {
    fail(w, refreshed.error());
    co_return;
  }
  jsonResponse(w, 200, devicesWithHealth(devices_->registry().list(), devices_->health()));
}

}  // namespace tavo
