#include "front/respond.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace tavo {

namespace {
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
}

void jsonResponse(http::Response& w, unsigned status, const boost::json::value& data) {
  w.headers.set("Content-Type", kJsonType);
  w.status = status;
  w.body = json::successEnvelope(data);
}

void jsonResponseRaw(http::Response& w, unsigned status, std::string_view dataJson) {
  w.headers.set("Content-Type", kJsonType);
  w.status = status;
  w.body = json::successEnvelopeRaw(dataJson);
}

void jsonEnvelope(http::Response& w, unsigned status, std::string_view envelope) {
  w.headers.set("Content-Type", kJsonType);
  w.status = status;
  w.body = envelope;
}

Error localStorageError() { return Error::api(ErrorCode::localStorageError, "本地状态保存失败，请检查数据目录"); }

void fail(http::Response& w, const Error& e) {
  // A plain failure is one nobody expected (a full disk, a broken file): the caller sees a storage
  // error, the operator the real text.
  if (!e.isApi()) logLine("unexpected error: " + e.text());
  const Error& shown = e.isApi() ? e : localStorageError();
  w.headers.set("Content-Type", kJsonType);
  w.status = static_cast<unsigned>(shown.status);
  w.body = json::failureEnvelope(shown);
}

}  // namespace tavo
