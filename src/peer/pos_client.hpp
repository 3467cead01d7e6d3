#pragma once
// The outgoing side of every exchange with a POS device's local service and with the cloud
// gateway: signed requests with the caller's headers, sending with a body limit, and the
// lenient reading of the peers' answer envelope {success, code, message, data}.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace tavo {

// Largest answer bodies accepted from peers (a longer body comes back flagged bodyTooLarge).
inline constexpr std::size_t kPosEnvelopeLimit = 1'048'576;  // probes and credential exchanges
inline constexpr std::size_t kPosRecordsLimit = 4'194'304;   // records queries
inline constexpr std::size_t kPosQueryLimit = 16'777'216;    // relayed query answers

// The code with which a POS refuses an employee's bearer token inside a failed envelope.
inline constexpr std::int64_t kTokenRefusedCode = 40002;

// Headers a caller adds to a signed request; an empty value is not sent. Written as Tenant,
// Deviceid and Authorization.
struct PosHeaders {
  std::string tenant;
  std::string deviceId;
  std::string authorization;  // the full "Bearer ..." value
};

// signedRequest plus the caller's headers. Fails only where signedRequest fails (the failure is
// the caller's to pass on unchanged).
Result<http::OutgoingRequest> posRequest(std::string_view method, std::string_view url, std::string body,
                                         const PosHeaders& headers = {}, const Clock& clock = systemClock());

// Sends the request with the shared client, reading at most maxBody bytes of the answer. A
// failure (plain Error) means that no answer arrived: refused connection, time-out, cancellation,
// broken answer. Each caller maps it to its own code.
// With reportBrokenBody, see Client::send.
boost::asio::awaitable<Result<http::ClientResponse>> posSend(http::Client& client, http::OutgoingRequest request,
                                                             std::size_t maxBody, bool reportBrokenBody = false);

// The answer envelope as read from a peer. Members are matched without regard to case and
// unknown members are ignored.
struct PosEnvelope {
  std::optional<bool> success;             // absent or null: nullopt
  std::optional<std::int64_t> code;        // absent or null: nullopt
  std::optional<std::string> message;      // absent or null: nullopt
  std::optional<boost::json::value> data;  // present, a JSON null included: has_value()
};

enum class EnvelopeExtent {
  wholeBody,   // the body must be exactly one JSON value (white space around it allowed)
  firstValue,  // only the first JSON value is read; anything after it is ignored
};

// Reads the envelope. Fails (plain Error) when the body is not JSON, is not an object, or a
// known member has the wrong type: `success` not a boolean, `code` not an integer (a quoted
// code included), `message` not a text.
Result<PosEnvelope> readEnvelope(std::string_view body, EnvelopeExtent extent = EnvelopeExtent::wholeBody);

// What a probe reads of an answer: the envelope's members checked exactly as readEnvelope checks
// them, and of `data` only its kind, its text, or the text members the caller names, all without
// building the document. The same members are chosen as readEnvelope and peer::readText choose
// them (exact spelling first, else the first spelling in another case; of a repeated name, its
// last value).
struct EnvelopeData {
  static constexpr std::size_t kMaxMembers = 6;
  enum class Kind { absent, null, object, text, other };

  std::optional<bool> success;
  std::optional<std::int64_t> code;
  Kind data = Kind::absent;
  std::string text;  // data is a text
  // Of a data object, per name asked for: its text, or nullopt when absent or null.
  std::array<std::optional<std::string>, kMaxMembers> members;
  bool memberWrongType = false;  // a named member of a data object is neither a text nor null
};

// Fails where readEnvelope fails; names beyond kMaxMembers are not read.
Result<EnvelopeData> readEnvelopeData(std::string_view body, EnvelopeExtent extent,
                                      std::span<const std::string_view> names = {});

// `success` and `code` read member by member, never failing: a member that is missing, null or
// of another type is simply not there, and a body that is not a JSON object has neither.
struct EnvelopeSignal {
  bool object = false;  // the whole body is one JSON object
  std::optional<bool> success;
  std::optional<std::int64_t> code;

  bool lenientSuccess() const { return success.value_or(false); }
  std::int64_t lenientCode() const { return code.value_or(0); }
  // A JSON object with a boolean `success` and an integer `code`.
  bool wellFormed() const { return object && success.has_value() && code.has_value(); }
};
EnvelopeSignal readEnvelopeSignal(std::string_view body);

// Whether the peer refused the bearer token: HTTP 401, or code 40002 with success not true.
bool tokenRefused(unsigned httpStatus, std::optional<bool> success, std::optional<std::int64_t> code);
bool tokenRefused(unsigned httpStatus, const Result<PosEnvelope>& envelope);
bool tokenRefused(unsigned httpStatus, const EnvelopeSignal& signal);

// Parses a peer's JSON leniently: invalid UTF-8 in strings is kept, nesting up to 1000 levels.
Result<boost::json::value> parsePeerJSON(std::string_view text, EnvelopeExtent extent = EnvelopeExtent::wholeBody);

// Member readers for records inside a peer's answer: the member is found without regard to
// case; absent or null leaves the field as it is; a member of another type fails (plain Error).
// Integers must be integer literals within the field's range.
namespace peer {
Result<> readText(const boost::json::object& o, std::string_view name, std::string& field);
Result<> readBool(const boost::json::object& o, std::string_view name, bool& field);
Result<> readInt(const boost::json::object& o, std::string_view name, std::int64_t& field);
Result<> readInt(const boost::json::object& o, std::string_view name, int& field);
}  // namespace peer

}  // namespace tavo
