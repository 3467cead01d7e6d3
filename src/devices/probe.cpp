// Probing of POS devices and the refresh of the whole device list: the status and echo calls,
// bounded parallel probes, the POS on this computer, the store's device catalogue and the
// multicast query as the fallback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>

#include "core/cancel.hpp"
#include "core/deadline.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "devices/catalogue.hpp"
#include "peer/pos_client.hpp"
#include "devices/device_service.hpp"

namespace tavo {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The probe and refresh bodies below reach the service's own calls through this.
struct ProbeWork {
  using DataDecoder = DeviceService::DataDecoder;
  static const Clock& clock(const DeviceService& s) { return *s.clock_; }
  static StateStore& state(DeviceService& s) { return *s.state_; }
  static asio::awaitable<Result<void>> posData(DeviceService& s, std::string path,
                                               std::span<const std::string_view> members, DataDecoder decode,
                                               std::string origin) {
    return s.posData(std::move(path), members, std::move(decode), std::move(origin));
  }
  static asio::awaitable<Device> discoverLocalPOS(DeviceService& s, Binding binding, Device local) {
    return s.discoverLocalPOS(std::move(binding), std::move(local));
  }
  static asio::awaitable<Result<void>> loadDeviceCatalogue(DeviceService& s, Binding binding, Device source) {
    return s.loadDeviceCatalogue(std::move(binding), std::move(source));
  }
};

namespace {

using DataDecoder = ProbeWork::DataDecoder;
// The limit holds per probeDevices call, not across calls. With 20 silent devices the probes run
// in about three rounds (8, 8, 4), roughly 9 s at the limit below.
constexpr int kProbeSlots = 8;
// One budget for the status and echo calls of a device together.
constexpr auto kProbeLimit = 3s;
// Covers the id lookup and the full probe that follows it.
constexpr auto kLocalPOSLimit = 2s;
constexpr auto kAnnouncementWait = 1500ms;
constexpr auto kAnnouncementPoll = 50ms;

const char* const kBadAddress = "设备地址不是有效的局域网地址";
const char* const kIdentityMismatch = "POS 的租户、门店、设备身份或初始化状态不匹配";
const char* const kNotReady = "POS 尚未就绪";

Error posUnavailable() { return Error::api(ErrorCode::posUnavailable, "设备连接失败或超时"); }
Error posNotReady() { return Error::api(ErrorCode::posNotReady, "设备未就绪或响应无效"); }
Error posInvalid() { return Error::api(ErrorCode::posInvalidResponse, "设备响应格式错误"); }

// Why a call to the device's local service failed, for the metrics and the device's health.
DeviceFailure callFailure(const Error& e) {
  switch (e.kind()) {
    case ErrorCode::posUnavailable:
      return DeviceFailure::unreachable;
    case ErrorCode::posNotReady:
      return DeviceFailure::notReady;
    case ErrorCode::posInvalidResponse:
      return DeviceFailure::invalidAnswer;
    default:
      return DeviceFailure::badAddress;  // the request could not even be made
  }
}

struct ManagerStatus {
  std::string tenant, storeId, deviceId, deviceCode, state;
};
constexpr std::string_view kStatusMembers[] = {"tenant", "storeId", "deviceId", "deviceCode", "state"};

Result<void> decodeStatus(const EnvelopeData& data, ManagerStatus& out) {
  if (data.data == EnvelopeData::Kind::null) return {};
  if (data.data != EnvelopeData::Kind::object) return unexpectedPlain("status: not a JSON object");
  if (data.memberWrongType) return unexpectedPlain("status: a member is not a text");
  std::string* fields[] = {&out.tenant, &out.storeId, &out.deviceId, &out.deviceCode, &out.state};
  for (std::size_t i = 0; i < std::size(fields); ++i)
    if (data.members[i]) *fields[i] = *data.members[i];
  return {};
}

Result<void> decodeText(const EnvelopeData& data, std::string& out) {
  if (data.data == EnvelopeData::Kind::null) return {};
  if (data.data != EnvelopeData::Kind::text) return unexpectedPlain("echo: not a text");
  out = data.text;
  return {};
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

asio::awaitable<Result<void>> posDataBody(http::Client& client, const Clock& clock, std::string path,
                                          std::span<const std::string_view> members, DataDecoder decode,
                                          std::string origin) {
  auto req = posRequest("GET", origin + path, "", {}, clock);
  if (!req) co_return std::unexpected(req.error());
  // A call made for a caller that has gone away would only delay the caller's end.
  if (co_await cancelled()) co_return std::unexpected(posUnavailable());
  // An answer that broke off after its head is an unreadable answer, not a missing one.
  auto answer = co_await posSend(client, std::move(*req), kPosEnvelopeLimit, true);
  if (!answer) co_return std::unexpected(posUnavailable());
  if (answer->status != 200 || answer->bodyTooLarge || answer->bodyBroken) co_return std::unexpected(posNotReady());
  auto env = readEnvelopeData(answer->body, EnvelopeExtent::firstValue, members);
  if (!env || env->success != true || env->code.value_or(0) != 0 || env->data == EnvelopeData::Kind::absent)
    co_return std::unexpected(posNotReady());
  if (!decode(*env)) co_return std::unexpected(posInvalid());
  co_return Result<void>{};
}

asio::awaitable<Device> probeBody(DeviceService& app, std::optional<Binding> binding, Device d) {
  Device r = d;
  const TimePoint started = ProbeWork::clock(app).now();
  r.checkedAt = started;
  r.online = false;
  r.error.clear();
  DeviceMetrics& metrics = app.metrics();
  // The calls count for the device's health once what they told is known (the status call after
  // the identity check); only a device the registry holds has a record to count them in.
  DeviceHealthRecords& health = app.health();
  const std::string key = d.key();
  auto failed = [&](DeviceFailure reason, std::string error) {
    r.error = std::move(error);
    metrics.probeFailure(reason);
  };
  if (!localIP(d.ip) || !validPort(d.port)) {
    failed(DeviceFailure::badAddress, kBadAddress);
    health.failure(key, d.id, DeviceFailure::badAddress);
    co_return r;
  }

  ManagerStatus status;
  DataDecoder readStatus = [&status](const EnvelopeData& v) { return decodeStatus(v, status); };
  auto callStarted = std::chrono::steady_clock::now();
  const std::string origin = d.origin();
  auto s = co_await ProbeWork::posData(app, "/v1/manager/status", kStatusMembers, readStatus, origin);
  auto took = std::chrono::steady_clock::now() - callStarted;
  if (!s) {
    failed(callFailure(s.error()), s.error().text());
    health.call(key, d.id, callFailure(s.error()), took);
    co_return r;
  }
  if (!binding || status.tenant != binding->tenant || status.storeId != binding->store.id || status.deviceId != d.id ||
      status.deviceCode.empty() || status.state != "enabled") {
    failed(DeviceFailure::identityMismatch, kIdentityMismatch);
    health.call(key, d.id, DeviceFailure::identityMismatch, took);
    co_return r;
  }
  health.call(key, d.id, DeviceFailure::none, took);
  r.tenant = status.tenant;
  r.storeId = status.storeId;
  r.code = status.deviceCode;

  std::string echo;
  DataDecoder readEcho = [&echo](const EnvelopeData& v) { return decodeText(v, echo); };
  callStarted = std::chrono::steady_clock::now();
  auto e = co_await ProbeWork::posData(app, "/v1/manager/echo", {}, readEcho, origin);
  took = std::chrono::steady_clock::now() - callStarted;
  if (!e) {
    failed(callFailure(e.error()), e.error().text());
    health.call(key, d.id, callFailure(e.error()), took);
    co_return r;
  }
  if (echo != "already=true") {
    failed(DeviceFailure::notReady, kNotReady);
    health.call(key, d.id, DeviceFailure::notReady, took);
    co_return r;
  }
  health.call(key, d.id, DeviceFailure::none, took);
  r.online = true;
  r.lastSeen = ProbeWork::clock(app).now();
  r.latencyMs =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(r.lastSeen - started).count());
  co_return r;
}

// Runs the probe and keeps its record, also when the probe is cut off by a deadline or by the
// end of ctx (it then records why it failed).
asio::awaitable<void> probeInto(DeviceService& app, std::optional<Binding> binding, Device d,
                                std::shared_ptr<Device> out) {
  *out = co_await app.probe(std::move(binding), std::move(d));
}

asio::awaitable<void> untilCancelled(asio::awaitable<void> op, std::shared_ptr<Context> ctx) {
  // The first side to finish cancels the other, and the operator waits for both to end, so op is
  // no longer running when this returns.
  co_await (std::move(op) || ctx->wait());
}

// Slots of one probeDevices call.
struct ProbePool {
  // Guards running and wake, which the caller and the probe tasks share.
  std::mutex mu;
  // Slots taken, including those of tasks that are spawned but have not begun.
  int running = 0;
  std::shared_ptr<Context> wake;  // the waiting caller's signal, if it waits

  void release() {
    std::shared_ptr<Context> w;
    {
      std::lock_guard lock(mu);
      --running;
      // The signal is taken out under the lock but raised after it, so the woken caller does not
      // run into a mutex still held here.
      w = std::move(wake);
    }
    if (w) w->cancel();
  }
  // The caller waits until pred holds (checked under the lock) or it is cancelled itself.
  template <class Pred>
  asio::awaitable<bool> waitFor(Pred pred) {
    std::shared_ptr<Context> w;
    {
      std::lock_guard lock(mu);
      if (pred()) co_return true;
      // Stored under the same lock as the test, so a release that comes right after a failed test
      // finds a signal to raise. There is room for one signal, hence for one waiting caller.
      w = wake = Context::make();
    }
    co_await w->wait();
    // False means "test again", not that the condition still fails; callers loop.
    co_return false;
  }
};

asio::awaitable<void> probeTask(DeviceService& app, std::shared_ptr<Context> ctx, std::optional<Binding> binding,
                                Device d, std::shared_ptr<ProbePool> pool) {
  // Taken before d is moved away, since the log lines below still need it.
  const std::string key = d.key();
  try {
    // Begins as a copy of the device and is shared with the probe, which overwrites it with the
    // outcome.
    auto result = std::make_shared<Device>(d);
    auto op = untilCancelled(probeInto(app, std::move(binding), std::move(d), result), ctx);
    co_await withDeadline(std::move(op), kProbeLimit);
    app.registry().put(*result);
  } catch (const boost::system::system_error& e) {
    // A probe never fails; whatever went wrong, the slot is given back. Cancellation at a stop is
    // expected; anything else is logged.
    if (e.code() != asio::error::operation_aborted) logLine("probe " + key + ": " + e.what());
  } catch (const std::exception& e) {
    logLine("probe " + key + ": " + e.what());
  }
  // Placed after the handlers so that a caught exception reaches it too. A slot not given back
  // would keep probePool waiting for running to become 0.
  pool->release();
}

asio::awaitable<void> probePool(DeviceService& app, std::vector<Device> devices, std::optional<Binding> binding) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<ProbePool>();
  // The probes' own context: ended when the caller's ends.
  auto probes = Context::make();
  for (auto& d : devices) {
    bool slot = false;
    while (!slot && !co_await cancelled()) {
      // The predicate takes the slot as it tests for one, under the lock. Counting in the task
      // instead would let this loop spawn more than eight before the first of them ran.
      slot = co_await pool->waitFor([&] {
        if (pool->running >= kProbeSlots) return false;
        ++pool->running;
        return true;
      });
    }
    // Cancelled before a slot was taken: the remaining devices are not probed, but those already
    // started are still awaited below.
    if (!slot) break;
    asio::co_spawn(ex, probeTask(app, probes, binding, std::move(d), pool), asio::detached);
  }
  // The detached tasks use app by reference, so this must not return before the last of them has
  // released its slot.
  for (bool done = false; !done;) {
    // Detached tasks do not receive the caller's cancellation by themselves; it is passed on
    // through their shared context.
    if (co_await cancelled()) probes->cancel();
    done = co_await pool->waitFor([&] { return pool->running == 0; });
  }
}

// Several registry entries may carry the same code. All of them are probed first, so that the
// registry resolves the code from fresh records; with no carrier it is asked directly.
asio::awaitable<Result<Device>> resolveBody(DeviceService& app, std::string code, Binding binding) {
  std::vector<Device> carriers;
  for (auto& d : app.registry().list())
    if (d.code == code) carriers.push_back(std::move(d));
  if (!carriers.empty()) co_await app.probeDevices(std::move(carriers), binding);
  co_return app.registry().resolve(code);
}

asio::awaitable<void> localPOSBody(DeviceService& app, Binding binding, Device local, std::shared_ptr<Device> out) {
  std::string deviceId;
  static constexpr std::string_view kIdMember[] = {"deviceId"};
  DataDecoder readId = [&deviceId](const EnvelopeData& v) -> Result<void> {
    if (v.data == EnvelopeData::Kind::null) return {};
    if (v.data != EnvelopeData::Kind::object) return unexpectedPlain("status: not a JSON object");
    if (v.memberWrongType) return unexpectedPlain("status: deviceId is not a text");
    if (v.members[0]) deviceId = *v.members[0];
    return {};
  };
  if (auto s = co_await ProbeWork::posData(app, "/v1/manager/status", kIdMember, readId, local.origin()); !s || deviceId.empty())
    co_return;
  local.id = deviceId;
  Device r = co_await app.probe(binding, local);
  if (r.online) app.registry().put(r);
  *out = std::move(r);
}

}  // namespace

asio::awaitable<Result<void>> DeviceService::posData(std::string path, std::span<const std::string_view> members,
                                                     DataDecoder decode, std::string origin) {
  const DeviceCallKind kind = path.ends_with("/echo") ? DeviceCallKind::echo : DeviceCallKind::status;
  const auto started = std::chrono::steady_clock::now();
  auto result =
      co_await finishingOnCancel(
      posDataBody(*client_, *clock_, std::move(path), members, std::move(decode), std::move(origin)));
  metrics_->deviceCall(kind, result ? DeviceFailure::none : callFailure(result.error()),
                       std::chrono::steady_clock::now() - started);
  co_return result;
}

asio::awaitable<Device> DeviceService::probe(std::optional<Binding> binding, Device d) {
  co_return co_await finishingOnCancel(probeBody(*this, std::move(binding), std::move(d)));
}

asio::awaitable<void> DeviceService::probeDevices(std::vector<Device> devices, std::optional<Binding> binding) {
  co_await finishingOnCancel(probePool(*this, std::move(devices), std::move(binding)));
}

asio::awaitable<Result<Device>> DeviceService::resolveAvailableDevice(std::string code, Binding binding) {
  co_return co_await finishingOnCancel(resolveBody(*this, std::move(code), std::move(binding)));
}

asio::awaitable<Device> DeviceService::discoverLocalPOS(Binding binding, Device local) {
  // Handed back as created if the lookup ends before it has a result, so callers must check online
  // before using it.
  auto out = std::make_shared<Device>();
  auto op = localPOSBody(*this, std::move(binding), std::move(local), out);
  co_await finishingOnCancel(withDeadline(std::move(op), kLocalPOSLimit));
  co_return *out;
}

asio::awaitable<Result<void>> DeviceService::loadDeviceCatalogue(Binding binding, Device source) {
  std::shared_ptr<CatalogueSource> catalogue;
  {
    std::shared_lock lock(discoveryMu_);
    // The lock covers only the step from weak to shared pointer. The shared pointer then keeps the
    // source alive during the call, with no mutex held across the suspension.
    catalogue = catalogue_.lock();
  }
  if (!catalogue) co_return unexpectedPlain("no source of the device catalogue");
  auto records = co_await finishingOnCancel(catalogue->deviceCatalogue(binding, std::move(source)));
  if (!records) co_return std::unexpected(records.error());
  std::vector<Device> devices = catalogueDevices(*records, binding, registry_->list());
  co_await probeDevices(std::move(devices), binding);
  // Success means the catalogue was read and its devices were probed; they may all be offline.
  co_return Result<void>{};
}

namespace {

bool anyOnline(const std::vector<Device>& devices) {
  return std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.online; });
}

Error refreshCancelled() { return Error::plain("device refresh cancelled"); }

// current: the send function of the latest discovery run, copied under its lock.
asio::awaitable<Result<void>> refreshBody(DeviceService& app, std::function<std::function<Result<void>()>()> current) {
  const State s = ProbeWork::state(app).snapshot();
  if (!s.binding) co_return std::unexpected(notBoundError());
  const Binding& binding = *s.binding;

  Device local = co_await ProbeWork::discoverLocalPOS(app, binding, app.localPOS());
  if (co_await cancelled()) co_return std::unexpected(refreshCancelled());
  if (local.online) {
    auto outcome = co_await ProbeWork::loadDeviceCatalogue(app, binding, local);
    if (co_await cancelled()) co_return std::unexpected(refreshCancelled());
    co_await app.probeDevices(app.registry().list(), binding);
    co_return outcome;
  }

  std::optional<Result<void>> sent;
  const auto discover = current();
  if (discover) sent = discover();
  co_await app.probeDevices(app.registry().list(), binding);
  if (co_await cancelled()) co_return std::unexpected(refreshCancelled());

  if (discover && *sent && !anyOnline(app.registry().list())) {
    // Devices that answer the query are probed by the discovery workers; wait briefly for them.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Clock& clock = ProbeWork::clock(app);
    const TimePoint until = clock.now() + kAnnouncementWait;
    for (int i = 0; i < 40 && clock.now() < until; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
      timer.expires_after(std::min<std::chrono::milliseconds>(left, kAnnouncementPoll));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (co_await cancelled()) co_return std::unexpected(refreshCancelled());
      if (anyOnline(app.registry().list())) break;
    }
  }

  std::optional<Error> lastFailure;
  for (const auto& d : app.registry().list()) {
    if (!d.online) continue;
    auto loaded = co_await ProbeWork::loadDeviceCatalogue(app, binding, d);
    if (loaded) co_return Result<void>{};
    lastFailure = loaded.error();
    if (co_await cancelled()) co_return std::unexpected(refreshCancelled());
  }
  if (lastFailure) co_return std::unexpected(*lastFailure);
  if (!sent || *sent) co_return Result<void>{};
  co_return unexpectedApi(ErrorCode::discoveryUnavailable, "局域网发现不可用，请检查网卡和组播防火墙");
}

}  // namespace

asio::awaitable<Result<void>> DeviceService::refresh() {
  auto current = [this] {
    std::shared_lock lock(discoveryMu_);
    // Returns a copy, so the send function is later called without the lock.
    return discover_;
  };
  auto refreshed = co_await finishingOnCancel(refreshBody(*this, current));
  // Counted only for success; a cancelled refresh or one without a binding returns an error and is
  // left out.
  if (refreshed) metrics_->refreshSucceeded();
  co_return refreshed;
}

}  // namespace tavo
