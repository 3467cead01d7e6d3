// GET /api/interfaces: the catalogue the console documents the query interfaces with.
#include "gateway/catalog.hpp"
#include "http/app.hpp"
#include "http/respond.hpp"

namespace tavo {

boost::asio::awaitable<void> App::getInterfaces(http::Request&, http::Response& w, const State&) {
  jsonResponse(w, 200, gateway::toJSON(gateway::Catalog()));
  co_return;
}

}  // namespace tavo
