// Placeholder definitions until device tokens and records queries are built; removed by that work.
#include "http/app.hpp"

namespace tavo {

boost::asio::awaitable<Result<std::string>> App::deviceAuthorization(Binding, std::string, Device) {
  co_return unexpectedPlain("device tokens are not available in this build");
}

boost::asio::awaitable<Result<void>> App::posRecordsQuery(Binding, std::int64_t, std::string, std::string, Device,
                                                          RecordsDecoder) {
  co_return unexpectedPlain("records queries are not available in this build");
}

}  // namespace tavo
