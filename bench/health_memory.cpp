// What a host on the store's network that announces itself under a new device id each time leaves
// behind in memory. Each id is probed once, as the multicast workers do, against a loopback peer
// that answers for another device (so the identity check fails), and the result is stored. Prints
// the resident memory before and after (also after handing free memory back to the system, which
// shows what is really held), the registry's entries and the probes' outcome.
//
// Usage: tavo_health_memory [IDS]   (default 200000; at most 10,000,000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "devices/device_metrics.hpp"
#include "devices/device_service.hpp"
#include "http/server.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBatch = 1000;

double residentMB() { return tavo::processStats().residentBytes / 1e6; }

double trimmedMB() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return residentMB();
}

}  // namespace

int main(int argc, char** argv) {
  const long ids = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200'000;
  if (ids < 1 || ids > 10'000'000) {
    std::fprintf(stderr, "usage: %s [IDS]   (1 to 10,000,000)\n", argv[0]);
    return 2;
  }

  // The peer: one POS that always answers for "pos-real", whatever id it is asked as.
  asio::io_context peerIo;
  tcp::acceptor acceptor(peerIo, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  tavo::http::ServerSettings peerSettings;
  peerSettings.workers = 1;
  tavo::http::Server peer(
      peerIo, std::move(acceptor),
      [](tavo::http::Request& r, tavo::http::Response& w) -> asio::awaitable<void> {
        w.headers.set("Content-Type", "application/json");
        w.body = r.path == "/v1/manager/status"
                     ? R"({"success":true,"code":0,"data":{"tenant":"t1","storeId":"s1","deviceId":"pos-real","deviceCode":"01","state":"enabled"}})"
                     : R"({"success":true,"code":0,"data":"already=true"})";
        co_return;
      },
      peerSettings);
  asio::co_spawn(peerIo, peer.serve(), asio::detached);
  std::thread peerThread([&] { peerIo.run(); });

  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-health-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    auto store = tavo::StateStore::open((dir / "state.json").string(),
                                        tavo::machineProtector((dir / "machine.key").string()));
    if (!store) {
      std::fprintf(stderr, "state: %s\n", store.error().text().c_str());
      status = 2;
    } else {
      asio::io_context io;
      auto client = std::make_shared<tavo::http::Client>(io.get_executor(), std::chrono::seconds(5));
      tavo::DeviceService::Settings settings;
      settings.backgroundRefresh = false;
      auto devices = tavo::DeviceService::make(*store, client, tavo::systemClock(), io.get_executor(), settings);
      const tavo::Binding binding{"t1", tavo::Store{"s1", "S001", "Store One"}, "sn", "remote"};
      auto probe = [&](std::vector<tavo::Device> batch) {
        auto f = asio::co_spawn(io, devices->probeDevices(std::move(batch), binding), asio::use_future);
        io.restart();
        io.run();
        f.get();
      };
      auto announced = [&](long i) {
        tavo::Device d;
        d.ip = "127.0.0.1";
        d.port = port;
        d.id = "announced-" + std::to_string(i);
        return d;
      };
      probe({announced(-1)});  // the client, the pool and the registry are set up before the first figure
      const double before = trimmedMB();
      const auto started = std::chrono::steady_clock::now();
      for (long done = 0; done < ids;) {
        std::vector<tavo::Device> batch;
        for (; done < ids && batch.size() < kBatch; ++done) batch.push_back(announced(done));
        probe(std::move(batch));
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double after = residentMB();
      const double afterTrim = trimmedMB();
      const auto listed = devices->registry().list();
      const std::string lastError = listed.empty() ? std::string("-") : listed.front().error;
      std::printf("ids probed            %ld in %.1f s\n", ids, seconds);
      std::printf("registry entries      %zu (last error: %s)\n", listed.size(), lastError.c_str());
      std::printf("RSS before            %.1f MB\n", before);
      std::printf("RSS after             %.1f MB\n", after);
      std::printf("RSS after trimming    %.1f MB\n", afterTrim);
    }
  }
  peer.closeAll();
  peerThread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
