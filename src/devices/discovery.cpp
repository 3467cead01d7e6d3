// Multicast discovery: the datagrams, the network watcher, the receiving sockets with their
// readers and probe workers, the send function of the discovery query, and the periodic refresh.
#include "devices/discovery.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <set>

#include "core/gzip.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/os_text.hpp"
#include "devices/netaddr.hpp"
#include "peer/pos_client.hpp"
#include "devices/device_service.hpp"

namespace tavo {

namespace asio = boost::asio;
namespace bj = boost::json;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::ip::address_v4 groupAddress() { return asio::ip::make_address_v4(std::string(kDiscoveryGroup)); }

// The table's order fixes the order of the names, so equal flags give equal text: up and multicast
// give "up|multicast". Bits outside the table are left out.
std::string flagsText(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> names[] = {{netif::up, "up"},
                                                               {netif::broadcast, "broadcast"},
                                                               {netif::loopback, "loopback"},
                                                               {netif::pointToPoint, "pointtopoint"},
                                                               {netif::multicast, "multicast"},
                                                               {netif::running, "running"}};
  std::string out;
  for (auto [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::string addressText(const asio::ip::address& a) {
  // Interface addresses may carry a scope id; the signature shows the bare address.
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

// A clock that ticks every period; ticks missed while nobody waited are not made up.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> wait() {
    // The deadline moves on from the previous one, not from now, so time spent between waits does
    // not add up. With a 30 s period begun at 0, a first wait entered at 100 finds 30 already
    // past, ends at once, and the following one ends at 130.
    next_ += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next_ < now) next_ = now;
    timer_.expires_at(next_);
    // A cancelled wait, as when the other side of an || finishes first, ends up here and is
    // dropped rather than thrown.
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Replaces the discovery run when the network signature changes, or on the next tick when the last
// start did not come up whole. The loop holds the current run's context and is what ends that run.
asio::awaitable<void> watchLoop(std::shared_ptr<Context> ctx, TickSource tick, std::function<std::string()> signature,
                                StartRun start, std::string current, bool ok, std::shared_ptr<Context> run) {
  for (;;) {
    // Waiting on ctx as well lets a shutdown end the loop without sitting out the tick.
    co_await (tick() || ctx->wait());
    if (ctx->cancelled()) break;
    std::string now = signature();
    // An unchanged network is skipped only after a whole start; otherwise the run is rebuilt,
    // which also retries interfaces that failed.
    if (ok && now == current) continue;
    run->cancel();
    run = Context::make();
    ok = start(run);
    // Retries on an unchanged network stay quiet; a changed one is worth a line.
    if (now != current)
      logLine(ok ? "network interfaces changed; discovery sockets rebuilt"
                 : "network interfaces changed; discovery sockets rebuilt, but not on every interface (see the "
                   "console's discovery status)");
    current = std::move(now);
  }
  // The run's context is made without reference to ctx, so the end of ctx reaches the sockets and
  // workers through this call.
  run->cancel();
}

}  // namespace

// The query is a compact JSON event, compressed with gzip; discoverySender sends it to the group,
// and devices' answers are read by decodeAnnouncement.
std::string discoveryPacket(const Binding& binding) {
  bj::object event;
  event["tenant"] = binding.tenant;
  event["storeId"] = binding.store.id;
  event["sendDeviceId"] = binding.remoteDeviceId;
  event["name"] = "discover";
  event["message"] = "";
  return gzip::compress(json::compact(event));
}

// An announcement has two layers: a compressed JSON event, whose message member is itself the JSON
// text of a device. The event is matched against the binding before the inner text is parsed, so
// other stores' traffic is dropped early.
Result<Device> decodeAnnouncement(std::string_view datagram, std::string_view sourceIP,
                                  const std::optional<Binding>& binding) {
  // The limit applies to the unpacked text, so a small datagram cannot expand without bound.
  auto text = gzip::decompress(datagram, kMaxAnnouncement);
  if (!text) {
    if (text.error() == gzip::Failure::header) return unexpectedPlain("gzip: invalid header");
    return unexpectedPlain("oversized multicast message");
  }
  auto parsed = parsePeerJSON(*text, EnvelopeExtent::wholeBody);
  if (!parsed) return std::unexpected(parsed.error());
  std::string tenant, storeId, sender, name, message;
  // A JSON null leaves all five texts empty, and the name test below then rejects it as unrelated.
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return unexpectedPlain("multicast event: not a JSON object");
    const bj::object& o = parsed->get_object();
    // All five members are read before the loop begins; the first failure in this order is the one
    // returned.
    for (auto r : {peer::readText(o, "tenant", tenant), peer::readText(o, "storeId", storeId),
                   peer::readText(o, "sendDeviceId", sender), peer::readText(o, "name", name),
                   peer::readText(o, "message", message)})
      if (!r) return std::unexpected(r.error());
  }
  // The binding is tested first, which makes the dereferences after it valid.
  if (!binding || name != "discoverService" || tenant != binding->tenant || storeId != binding->store.id ||
      sender.empty())
    return unexpectedPlain("unrelated multicast event");

  auto inner = parsePeerJSON(message, EnvelopeExtent::wholeBody);
  if (!inner) return std::unexpected(inner.error());
  auto device = deviceFromJSON(*inner);
  if (!device) return std::unexpected(device.error());
  auto announced = parseIP(device->ip);
  auto source = parseIP(sourceIP);
  // The device must be the event's sender and must announce the address the datagram came from.
  // Addresses are compared parsed, not as text, and both must have parsed before they are
  // dereferenced.
  if (device->id.empty() || device->id != sender || !localIP(device->ip) || !announced || !source ||
      *announced != *source || device->port < 1 || device->port > 65535)
    return unexpectedPlain("invalid POS announcement");
  // The event's tenant and store, already matched to the binding, replace whatever the inner text
  // held.
  device->tenant = tenant;
  device->storeId = storeId;
  return device;
}

std::string networkSignature(const std::vector<netif::Interface>& interfaces) {
  std::vector<std::string> entries;
  for (const auto& iface : interfaces)
    for (const auto& a : iface.addresses)
      entries.push_back(iface.name + ":" + flagsText(iface.flags) + ":" + addressText(a.ip) + "/" +
                        std::to_string(a.prefix));
  // Sorting keeps a mere change in the system's listing order from looking like a network change.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ';';
    out += e;
  }
  return out;
}

std::string networkSignature() {
  auto list = netif::listInterfaces();
  // A failed listing gives the same empty text as a network without addresses, so after a
  // non-empty signature it counts as a change.
  return list ? networkSignature(*list) : std::string();
}

// Takes the first private IPv4 address in listing order; an interface with two is used on the
// first alone.
std::optional<asio::ip::address_v4> discoveryAddress(const netif::Interface& iface) {
  for (const auto& a : iface.addresses)
    if (a.ip.is_v4() && privateIPv4(a.ip.to_v4())) return a.ip.to_v4();
  return std::nullopt;
}

asio::awaitable<void> watchDiscovery(std::shared_ptr<Context> ctx, TickSource tick,
                                     std::function<std::string()> signature, StartRun start) {
  // Taken before the start, so a change that happens while the sockets are being opened shows at
  // the next tick.
  std::string current = signature();
  auto run = Context::make();
  bool ok = start(run);
  co_await watchLoop(std::move(ctx), std::move(tick), std::move(signature), std::move(start), std::move(current), ok,
                     std::move(run));
}

// The discovery readers below reach the service's state through this.
struct DiscoveryWork {
  // DeviceService names this struct as a friend, which is what opens its private state to the free
  // functions below.
  static StateStore& state(DeviceService& s) { return *s.state_; }
};

namespace {

// One discovery run: its sockets, the announcement queue and the keys queued or being probed.
// Every task of a run works on the run's strand, which is what guards these.
struct DiscoveryRun {
  explicit DiscoveryRun(asio::strand<asio::any_io_executor> s) : strand(s), queue(s, kAnnouncementQueue) {}
  asio::strand<asio::any_io_executor> strand;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  // Holds host:port keys. The reader inserts one before queueing a device and the worker erases it
  // after the probe, so repeated announcements cause one probe at a time.
  std::set<std::string> pending;
  asio::experimental::channel<void(boost::system::error_code, Device)> queue;
};

// Ends a run once its context is cancelled: closing the sockets makes the readers' receives fail,
// and closing the queue releases the workers waiting on it.
asio::awaitable<void> closeAtEnd(std::shared_ptr<DiscoveryRun> run, std::shared_ptr<Context> ctx) {
  co_await ctx->wait();
  boost::system::error_code ignored;
  for (auto& s : run->sockets) s->close(ignored);
  // Announcements already queued can still be received after this, which is why the workers also
  // test ctx.
  run->queue.cancel();
  run->queue.close();
}

// The socket pointer belongs to run->sockets, and holding run keeps it alive for as long as this
// coroutine lasts.
asio::awaitable<void> readAnnouncements(std::shared_ptr<DeviceService> app, std::shared_ptr<DiscoveryRun> run,
                                        udp::socket* sock) {
  std::vector<char> buffer(kDatagramBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed at the run's end, or broken: the next run listens again
    // The state is viewed anew for each datagram, so a changed binding takes effect without
    // rebuilding the run. Without a binding, datagrams are still read, but dropped.
    auto view = DiscoveryWork::state(*app).view();
    if (!view->binding) continue;
    auto device = decodeAnnouncement(std::string_view(buffer.data(), n), from.address().to_string(), view->binding);
    if (!device) continue;
    std::string key = device->key();
    if (!run->pending.insert(key).second) continue;  // queued or being probed already
    // When the queue is full the announcement is dropped. Its key must go too, or later
    // announcements from that address would be ignored for the rest of the run.
    if (!run->queue.try_send(boost::system::error_code{}, std::move(*device))) run->pending.erase(key);
  }
}

// The result goes through a shared pointer, so the caller has a record to use whichever side of
// its || finishes first.
asio::awaitable<void> keepProbe(std::shared_ptr<DeviceService> app, Binding binding, Device d,
                                std::shared_ptr<Device> out) {
  *out = co_await app->probe(std::move(binding), std::move(d));
}

// Several of these share one queue, so their number limits how many announced devices a run probes
// at once.
asio::awaitable<void> probeAnnounced(std::shared_ptr<DeviceService> app, std::shared_ptr<DiscoveryRun> run,
                                     std::shared_ptr<Context> ctx) {
  for (;;) {
    auto [ec, device] = co_await run->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || ctx->cancelled()) co_return;
    const std::string key = device.key();
    // The binding may have changed since the announcement was queued; with none, the device is
    // neither probed nor stored.
    auto view = DiscoveryWork::state(*app).view();
    if (view->binding) {
      // Starts as the announced device, so there is something to store even if the probe writes
      // nothing.
      auto out = std::make_shared<Device>(device);
      // No limit of its own: the client's time-out bounds each call.
      co_await (keepProbe(app, *view->binding, device, out) || ctx->wait());
      app->registry().put(*out);
    }
    // Reached with or without a binding; from here on the same address may be queued again.
    run->pending.erase(key);
  }
}

// The send function of a run: a query from each kept interface, on sockets of its own.
std::function<Result<void>()> discoverySender(std::shared_ptr<StateStore> state, asio::any_io_executor ex,
                                              std::vector<asio::ip::address_v4> addresses) {
  // Everything is captured by value because the function is kept in discover_ and can outlive the
  // run that made it.
  return [state, ex, addresses]() -> Result<void> {
    auto view = state->view();
    // Having no store to ask for counts as success, with nothing sent.
    if (!view->binding) return {};
    if (addresses.empty()) return unexpectedPlain("no multicast socket");
    const std::string packet = discoveryPacket(*view->binding);
    bool sent = false;
    for (const auto& a : addresses) {
      udp::socket sock(ex);
      boost::system::error_code ec;
      sock.open(udp::v4(), ec);
      // Binding to the interface's own address gives the query that source address; port 0 lets
      // the system choose a free port.
      if (!ec) sock.bind(udp::endpoint(a, 0), ec);
      if (!ec) sock.connect(udp::endpoint(groupAddress(), kDiscoveryPort), ec);
      // A failing interface does not stop the others; one successful send makes the whole call
      // succeed.
      if (ec) continue;
      if (netif::configureMulticast(sock, asio::ip::address(a)) &&
          netif::sendWithin(sock, packet, kDiscoveryWriteLimit))
        sent = true;
      sock.close(ec);
    }
    if (!sent) return unexpectedPlain("multicast send failed");
    return {};
  };
}

// Windows' adapter names ignore case (-interface ethernet names "Ethernet"); Linux's do not.
bool sameAdapterName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  return equalIgnoringCase(a, b);
#else
  return a == b;
#endif
}

}  // namespace

// The refresh loop's strand and the timer that refreshSoon cancels to wake it. `wanted` is read
// and written on the strand only.
struct DeviceService::RefreshWake {
  // The timer is built on the strand, so strand must stay declared before it.
  explicit RefreshWake(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool wanted = false;
};

namespace {

// Refreshes once straight away, then after each tick or wake until ctx ends. It runs on the wake's
// strand, and its shared pointer keeps the service alive meanwhile.
asio::awaitable<void> refreshLoop(std::shared_ptr<DeviceService> app, std::shared_ptr<Context> ctx,
                                  std::shared_ptr<DeviceService::RefreshWake> wake,
                                  std::chrono::steady_clock::duration every) {
  Ticker ticker(co_await asio::this_coro::executor, every);
  while (!ctx->cancelled()) {
    // Cleared before the refresh, not after it, so that a request arriving while the refresh runs
    // is still seen below. Several such requests set the same flag and lead to one more refresh.
    wake->wanted = false;
    try {
      co_await (app->refresh() || ctx->wait());  // the outcome is not needed: it runs again soon
    } catch (const std::exception& e) {
      // An exception from one refresh is logged and the loop goes on to its next wait.
      logLine(std::string("device refresh: ") + e.what());
    }
    if (ctx->cancelled()) break;
    // Asked for during that refresh (a sign-in): its catalogue load may have come too early.
    if (wake->wanted) continue;
    // With an expiry that is never reached, the timer works as a signal: its wait ends by the
    // cancel in refreshSoon or when another side of the || below finishes.
    wake->timer.expires_at(std::chrono::steady_clock::time_point::max());
    // The wake is a parameter rather than a capture, so the coroutine holds its own reference to
    // it.
    auto woken = [](std::shared_ptr<DeviceService::RefreshWake> w) -> asio::awaitable<void> {
      if (w->wanted) co_return;  // asked for while this wait was being set up
      boost::system::error_code ec;
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (ticker.wait() || woken(wake) || ctx->wait());
  }
}

}  // namespace

// Opens a receiver on each suitable interface, publishes the outcome as the discovery status, then
// starts the run's tasks. A false result makes watchLoop try again at its next tick, even when
// some interfaces are already listening.
bool DeviceService::startDiscoveryRun(std::shared_ptr<Context> ctx) {
  auto run = std::make_shared<DiscoveryRun>(asio::make_strand(executor_));
  std::vector<std::string> problems;
  std::vector<asio::ip::address_v4> kept;
  std::vector<DiscoveryInterface> listening;
  if (auto list = netif::listInterfaces()) {
    for (const auto& iface : *list) {
      if (!interface_.empty() && !sameAdapterName(iface.name, interface_)) continue;
      if (!(iface.flags & netif::up) || !(iface.flags & netif::multicast)) continue;
      auto address = discoveryAddress(iface);
      // An interface without a private IPv4 address is passed over and not reported as a problem.
      if (!address) continue;
      auto sock = std::make_unique<udp::socket>(run->strand);
      auto opened = netif::openGroupReceiver(*sock, *address, groupAddress(), kDiscoveryPort);
      // A failed interface is noted by name and the rest are still tried.
      if (!opened) {
        problems.push_back(iface.name + ": " + opened.error().text());
        continue;
      }
      (void)netif::setReceiveBuffer(*sock, kDiscoveryReceiveBuffer);  // the system may grant less
      if (auto configured = netif::configureMulticast(*sock, std::nullopt); !configured) {
        boost::system::error_code ignored;
        sock->close(ignored);
        problems.push_back(iface.name + ": " + configured.error().text());
        continue;
      }
      run->sockets.push_back(std::move(sock));
      kept.push_back(*address);
      listening.push_back(DiscoveryInterface{iface.name, address->to_string()});
    }
  }

  {
    // The status fields change under one lock, so discoveryStatus cannot show the interfaces of
    // one run with the error of another.
    std::unique_lock lock(discoveryMu_);
    discoveryStarted_ = true;
    discoveryInterfaces_ = std::move(listening);
    // With nothing listening, one fixed message stands in for the separate problems; otherwise
    // they are joined, as in "eth0: ...; eth1: ...".
    if (kept.empty()) {
      discoveryError_ = std::string(kNoMulticastMessage);
    } else {
      discoveryError_.clear();
      for (const auto& p : problems) discoveryError_ += (discoveryError_.empty() ? "" : "; ") + p;
    }
    // Stored after the text and with release order, matching the acquire in discoveryErrorVersion.
    // A reader that sees this version and then asks for the text gets this text or a later one.
    discoveryErrorVersion_.store(nextDiscoveryErrorVersion(), std::memory_order_release);
    // Replaced even when no interface was kept; the new function then reports that there is no
    // multicast socket.
    discover_ = discoverySender(state_, executor_, kept);
  }
  if (kept.empty()) return false;

  // The tasks share ownership of the service, so it lives at least until the run has ended.
  auto self = shared_from_this();
  asio::co_spawn(run->strand, closeAtEnd(run, ctx), asio::detached);
  for (int i = 0; i < kDiscoveryWorkers; ++i)
    asio::co_spawn(run->strand, probeAnnounced(self, run, ctx), asio::detached);
  // These pointers stay valid because run->sockets is not changed after this point, only its
  // sockets are closed.
  for (auto& s : run->sockets) asio::co_spawn(run->strand, readAnnouncements(self, run, s.get()), asio::detached);
  return problems.empty();
}

// The service must already be held by a shared pointer, as make returns it, or shared_from_this
// throws.
void DeviceService::startDiscovery(std::shared_ptr<Context> ctx) {
  auto self = shared_from_this();
  StartRun start = [self](std::shared_ptr<Context> run) { return self->startDiscoveryRun(std::move(run)); };
  std::function<std::string()> signature = [] { return networkSignature(); };
  // The first run is set up before serving starts, so that the first status answer shows it.
  std::string current = signature();
  auto run = Context::make();
  bool ok = start(run);
  // Its values come in as parameters because the lambda is a local that is gone while the
  // coroutine still runs; captures would dangle.
  auto watcher = [](std::shared_ptr<Context> ctx, std::function<std::string()> signature, StartRun start,
                    std::string current, bool ok, std::shared_ptr<Context> run) -> asio::awaitable<void> {
    // Shared because a std::function must be copyable, and a Ticker, holding a timer, is not.
    auto ticker = std::make_shared<Ticker>(co_await asio::this_coro::executor, kNetworkCheckEvery);
    TickSource tick = [ticker] { return ticker->wait(); };
    co_await watchLoop(std::move(ctx), std::move(tick), std::move(signature), std::move(start), std::move(current), ok,
                       std::move(run));
  };
  asio::co_spawn(asio::make_strand(executor_), watcher(ctx, signature, start, current, ok, run), asio::detached);
  // Without the background refresh wake_ stays null, which is what turns refreshSoon into a no-op.
  if (!backgroundRefresh_) return;
  auto wake = std::make_shared<RefreshWake>(executor_);
  {
    std::lock_guard lock(wakeMu_);
    wake_ = wake;
  }
  // Started on the wake's own strand, so the loop and the handler posted by refreshSoon never run
  // at the same time.
  asio::co_spawn(wake->strand, refreshLoop(self, ctx, wake, refreshEvery_), asio::detached);
}

void DeviceService::refreshSoon() {
  std::shared_ptr<RefreshWake> wake;
  {
    std::lock_guard lock(wakeMu_);
    // The pointer is copied out so that the lock is not held while posting.
    wake = wake_;
  }
  if (!wake) return;
  // The flag and the cancel cover two cases. If the loop is waiting, the cancel ends its wait; if
  // it is in a refresh, the cancel finds no waiter and the flag asks for another round.
  asio::post(wake->strand, [wake] {
    wake->wanted = true;
    wake->timer.cancel();
  });
}

}  // namespace tavo
