// Placeholder definitions until device probing and refresh are built; removed by that work.
#include "http/app.hpp"

namespace tavo {

boost::asio::awaitable<Device> App::probe(std::optional<Binding>, Device d) {
  d.Online = false;
  d.Error = "probing is not available in this build";
  co_return d;
}

boost::asio::awaitable<void> App::probeDevices(std::vector<Device>, std::optional<Binding>) { co_return; }

boost::asio::awaitable<Result<Device>> App::resolveAvailableDevice(std::string code, Binding) {
  co_return registry_->Resolve(code);
}

boost::asio::awaitable<Result<void>> App::Refresh() { co_return unexpectedPlain("refresh is not available in this build"); }

}  // namespace tavo
