/*
 * Builds the simulated devices and the optional cloud from a scenario, opens and closes their
 * listeners, and lets a caller steer them while they run. The constructor prepares one Peer per
 * device and the data; start() opens every listener before it spawns the loops on the strand;
 * stop() hands the closing to that same strand. The setters and counters may run on other threads,
 * so they reach the changeable Peer members under mu.
 */
#include "possim/simulator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstdio>
#include <ctime>

#include "simulator_impl.hpp"

namespace tavo::possim {

namespace {

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  // This variant and localtime_r both fill the caller's tm, but take their arguments in opposite
  // order.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // Built in steps: g++ 12 at -O3 (the Windows build) warns falsely (-Wrestrict) about "[" + a temporary.
  std::string host = a.to_string();
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 80 gives
  // [::1]:80.
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

void Simulator::Impl::log(const std::string& line) {
  if (!options.log) return;
  // The whole line goes out in one write under the lock, so lines from several threads do not mix.
  std::lock_guard lock(logMu);
  std::string text = localStamp() + "pos-sim " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Simulator::Impl::label(const Peer& p) const {
  // The cloud must be handled first: its index stays 0 and would name the first device, or none at
  // all.
  if (p.cloud) return "cloud " + endpointText(p.endpoint);
  return "device " + scenario.devices[p.index].deviceId + " " + endpointText(p.endpoint);
}

// Touches strand-only members, so it must run on the strand once the loops are spawned; start()
// may call it directly because none is running yet. Errors are ignored so that one failed close
// does not keep the others open.
void Simulator::Impl::closeEverything() {
  beast::error_code ignored;
  for (auto* p : allPeers()) {
    if (p->acceptor) p->acceptor->close(ignored);
    if (p->multicast) p->multicast->close(ignored);
  }
  for (const auto& s : sessions) s->socket().close(ignored);
}

// Devices come in index order with the cloud last. The pointers are borrowed from Impl and stay
// valid as long as it owns the Peers.
std::vector<Peer*> Simulator::Impl::allPeers() {
  std::vector<Peer*> out;
  for (auto& d : devices) out.push_back(d.get());
  if (cloud) out.push_back(cloud.get());
  return out;
}

// ---------------------------------------------------------------------------------------------

Simulator::Simulator(asio::io_context& io, Scenario scenario, Options options) {
  auto normalized = normalizeScenario(scenario);
  impl_ = std::make_shared<Impl>(io, normalized ? std::move(*normalized) : std::move(scenario), std::move(options));
  // A constructor has no result to return, so the error is kept for start() to report. The
  // scenario is then stored as given, and the Peers are still built from it.
  if (!normalized) impl_->setupError = normalized.error();
  auto& s = impl_->scenario;
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    auto p = std::make_unique<Peer>();
    p->index = i;
    p->bindAddress = s.devices[i].address;
    p->configuredPort = s.devices[i].port;
    p->code = s.devices[i].deviceCode;
    // The Peer gets its own copy of what the setters can change; the scenario keeps the starting
    // values.
    p->state = s.devices[i].state;
    p->ready = s.devices[i].ready;
    p->refusal = s.devices[i].tokenRefusal;
    impl_->devices.push_back(std::move(p));
  }
  if (s.cloud.enabled) {
    impl_->cloud = std::make_unique<Peer>();
    impl_->cloud->cloud = true;
    impl_->cloud->bindAddress = s.cloud.address;
    impl_->cloud->configuredPort = s.cloud.port;
  }
  // Data is made only from a scenario that was normalized. deviceData runs parallel to devices, so
  // one index serves both.
  if (impl_->setupError.empty()) {
    impl_->master = makeMasterData(s);
    for (std::size_t i = 0; i < s.devices.size(); ++i) impl_->deviceData.push_back(makeDeviceData(s, i));
  }
}

Simulator::~Simulator() { stop(); }

std::expected<void, std::string> Simulator::start() {
  auto& im = *impl_;
  if (!im.setupError.empty()) return std::unexpected(im.setupError);
  // The exchange lets just one caller through. The flag is never reset, so after a failed or
  // stopped run a new Simulator is needed.
  if (im.started.exchange(true)) return std::unexpected(std::string("already started"));
  auto fail = [&](const Peer& p, const std::string& what, const boost::system::error_code& ec) {
    std::string where = p.cloud ? "cloud" : "device " + im.scenario.devices[p.index].deviceId;
    im.closeEverything();
    // Closing has already been done here, so this turns a later stop() into a no-op and makes
    // announce() return false.
    im.stopped = true;
    return std::unexpected(where + " " + p.bindAddress + ":" + std::to_string(p.configuredPort) + ": " + what + ": " +
                           ec.message());
  };
  // All listeners open before any loop is spawned, so a failure on the third device, say, leaves
  // no coroutine running on the first two.
  for (auto* p : im.allPeers()) {
    if (auto ec = im.openAcceptor(*p)) return fail(*p, "cannot listen", ec);
    if (!p->cloud && !im.scenario.devices[p->index].multicastInterface.empty()) {
      if (auto ec = im.openMulticast(*p)) return fail(*p, "cannot join multicast group", ec);
    }
  }
  for (auto* p : im.allPeers()) {
    // The loops get their own shared_ptr to the socket, which keeps it alive even if the Peer's
    // pointer is replaced meanwhile.
    asio::co_spawn(im.strand, im.acceptLoop(p, p->acceptor), asio::detached);
    if (p->multicast) asio::co_spawn(im.strand, im.multicastLoop(p, p->multicast), asio::detached);
    im.log("listening: " + im.label(*p) +
           (p->multicast ? " (multicast on " + p->multicastInterface.to_string() + ")" : ""));
  }
  return {};
}

void Simulator::stop() {
  // Does nothing before start() or on a second call, so the destructor can call it
  // unconditionally.
  if (!impl_ || !impl_->started || impl_->stopped.exchange(true)) return;
  // The copy keeps Impl alive until the closing has run, even when the Simulator is destroyed
  // first. Called off the strand, the closing waits until a thread runs the io_context.
  auto self = impl_;
  asio::dispatch(self->strand, [self] { self->closeEverything(); });
}

const Scenario& Simulator::scenario() const { return impl_->scenario; }
std::size_t Simulator::deviceCount() const { return impl_->devices.size(); }

std::uint16_t Simulator::devicePort(std::size_t device) const {
  std::lock_guard lock(impl_->mu);
  const Peer& p = *impl_->devices.at(device);
  // The endpoint's port is 0 until the listener is bound, and the configured port stands in until
  // then. If that is 0 too, 0 is returned.
  return p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort;
}

std::string Simulator::deviceOrigin(std::size_t device) const {
  const std::string& a = impl_->scenario.devices.at(device).address;
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  // devicePort() takes mu itself, so it must not be held here.
  return "http://" + host + ":" + std::to_string(devicePort(device));
}

std::uint16_t Simulator::cloudPort() const {
  if (!impl_->cloud) return 0;
  std::lock_guard lock(impl_->mu);
  const Peer& p = *impl_->cloud;
  return p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort;
}

std::string Simulator::cloudOrigin() const {
  if (!impl_->cloud) return {};
  const std::string& a = impl_->scenario.cloud.address;
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(cloudPort());
}

std::size_t Simulator::requestCount(std::string_view path) const {
  std::size_t total = 0;
  // Each count takes and releases mu on its own; holding it around the loop would deadlock, since
  // the mutex is not recursive. The sum is therefore not a snapshot of one moment while requests
  // arrive.
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) total += deviceRequestCount(i, path);
  return total + cloudRequestCount(path);
}

std::size_t Simulator::deviceRequestCount(std::size_t device, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  const auto& counts = impl_->devices.at(device)->counts;
  auto it = counts.find(path);
  // A path that was never requested counts as 0 and gains no entry.
  return it == counts.end() ? 0 : it->second;
}

std::size_t Simulator::cloudRequestCount(std::string_view path) const {
  if (!impl_->cloud) return 0;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->cloud->counts.find(path);
  return it == impl_->cloud->counts.end() ? 0 : it->second;
}

void Simulator::resetCounts() {
  std::lock_guard lock(impl_->mu);
  for (auto* p : impl_->allPeers()) p->counts.clear();
}

// The token table has its own lock, so mu is not needed.
void Simulator::expireAllTokens() { impl_->tokens.revokeAll(); }

// Uses the simulator's clock, so moving an injected clock forward also lowers this count.
std::size_t Simulator::validTokenCount() const { return impl_->tokens.validCount(impl_->now()); }

void Simulator::setOutage(std::size_t device, Outage outage) {
  impl_->applyOutage(impl_->devices.at(device).get(), outage);
}

void Simulator::setCloudOutage(Outage outage) {
  // Without a cloud the call is silently ignored, whereas an unknown device index throws from
  // at().
  if (impl_->cloud) impl_->applyOutage(impl_->cloud.get(), outage);
}

void Simulator::setDelay(std::size_t device, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->delay = delay;
}

void Simulator::setCloudDelay(std::chrono::milliseconds delay) {
  if (!impl_->cloud) return;
  std::lock_guard lock(impl_->mu);
  impl_->cloud->delay = delay;
}

void Simulator::setDeviceCode(std::size_t device, std::string code) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->code = std::move(code);
}

void Simulator::setDeviceState(std::size_t device, std::string state) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->state = std::move(state);
}

void Simulator::setDeviceReady(std::size_t device, bool ready) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->ready = ready;
}

void Simulator::setTokenRefusal(std::size_t device, TokenRefusal refusal) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->refusal = refusal;
}

void Simulator::scriptAnswer(std::size_t device, std::string path, CannedAnswer answer, std::size_t times) {
  // A null body becomes an empty string, so a stored script always has a body to dereference.
  if (!answer.body) answer.body = std::make_shared<const std::string>();
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier script for the same path, along with what was left of its count.
  impl_->devices.at(device)->scripts[std::move(path)] = {std::move(answer), times};
}

void Simulator::clearScripts(std::size_t device) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->scripts.clear();
}

bool Simulator::announce(std::size_t device) {
  // A failed start sets both flags, so it is refused here as well.
  if (!impl_->started || impl_->stopped) return false;
  return impl_->sendAnnouncement(*impl_->devices.at(device));
}

}  // namespace tavo::possim
