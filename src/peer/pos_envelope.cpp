// The pure half of the POS client: reading the peers' answers. Kept apart from the sending half
// so that code which only reads answers does not pull in the HTTP client.
#include <boost/json.hpp>
#include <limits>

#include "core/json.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;

Result<bj::value> parsePeerJSON(std::string_view text, EnvelopeExtent extent) {
  bj::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  // The parser's working stack starts in this buffer: an envelope rarely needs more.
  unsigned char temp[2048];
  bj::parser p(bj::storage_ptr(), options, temp, sizeof temp);
  boost::system::error_code ec;
  if (extent == EnvelopeExtent::firstValue)
    p.write_some(text.data(), text.size(), ec);
  else
    p.write(text.data(), text.size(), ec);
  if (ec) return unexpectedPlain("invalid JSON: " + ec.message());
  // write_some stops after the first value, but also at the end of a truncated one, which
  // release refuses by throwing.
  try {
    return p.release();
  } catch (const boost::system::system_error& e) {
    return unexpectedPlain(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

// The integer of a JSON number written without fraction or exponent, if it fits.
std::optional<std::int64_t> integerOf(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::unexpected<Error> wrongType(std::string_view name, std::string_view want) {
  return unexpectedPlain("member " + std::string(name) + ": not " + std::string(want));
}

}  // namespace

namespace peer {

Result<> readText(const bj::object& o, std::string_view name, std::string& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongType(name, "a text");
  field = std::string(v->get_string());
  return {};
}

Result<> readBool(const bj::object& o, std::string_view name, bool& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return wrongType(name, "a boolean");
  field = v->get_bool();
  return {};
}

Result<> readInt(const bj::object& o, std::string_view name, std::int64_t& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  auto n = integerOf(*v);
  if (!n) return wrongType(name, "an integer");
  field = *n;
  return {};
}

Result<> readInt(const bj::object& o, std::string_view name, int& field) {
  std::int64_t n = field;
  if (auto r = readInt(o, name, n); !r) return r;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    return wrongType(name, "an integer in range");
  field = static_cast<int>(n);
  return {};
}

}  // namespace peer

Result<PosEnvelope> readEnvelope(std::string_view body, EnvelopeExtent extent) {
  auto parsed = parsePeerJSON(body, extent);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return unexpectedPlain("answer envelope: not a JSON object");
  const bj::object& o = parsed->get_object();

  PosEnvelope env;
  if (const bj::value* v = json::findMember(o, "success"); v && !v->is_null()) {
    if (!v->is_bool()) return wrongType("success", "a boolean");
    env.success = v->get_bool();
  }
  if (const bj::value* v = json::findMember(o, "code"); v && !v->is_null()) {
    env.code = integerOf(*v);
    if (!env.code) return wrongType("code", "an integer");
  }
  if (const bj::value* v = json::findMember(o, "message"); v && !v->is_null()) {
    if (!v->is_string()) return wrongType("message", "a text");
    env.message = std::string(v->get_string());
  }
  // The document is not used again: its data member is moved out rather than copied.
  if (const bj::value* v = json::findMember(o, "data")) env.data = std::move(*const_cast<bj::value*>(v));
  return env;
}

EnvelopeSignal readEnvelopeSignal(std::string_view body) {
  EnvelopeSignal s;
  auto parsed = parsePeerJSON(body, EnvelopeExtent::wholeBody);
  if (!parsed || !parsed->is_object()) return s;
  s.object = true;
  const bj::object& o = parsed->get_object();
  if (const bj::value* v = json::findMember(o, "success"); v && v->is_bool()) s.success = v->get_bool();
  if (const bj::value* v = json::findMember(o, "code")) s.code = integerOf(*v);
  return s;
}

bool tokenRefused(unsigned httpStatus, std::optional<bool> success, std::optional<std::int64_t> code) {
  if (httpStatus == 401) return true;
  return code == kTokenRefusedCode && success != true;
}

bool tokenRefused(unsigned httpStatus, const Result<PosEnvelope>& envelope) {
  if (!envelope) return httpStatus == 401;
  return tokenRefused(httpStatus, envelope->success, envelope->code);
}

bool tokenRefused(unsigned httpStatus, const EnvelopeSignal& signal) {
  return tokenRefused(httpStatus, signal.success, signal.code);
}

}  // namespace tavo
