#pragma once
// The one JSON writer of the service: API answers, the state file and every other JSON the
// service writes go through it. Objects keep the order in which members were inserted, so a
// record is built with its members in declared order and a map with its keys sorted.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavo::json {

namespace bj = boost::json;

// Appends s as a JSON string literal: <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029
// escaped; control characters escaped; invalid UTF-8 replaced by U+FFFD; other text as UTF-8.
void appendString(std::string& out, std::string_view s);
// A double in its shortest form that reads back the same, fixed or with an exponent, whichever is
// shorter (fixed on a tie): what std::to_chars(double) writes, without the maths library that
// std::to_chars needs at run time.
void appendShortestDouble(std::string& out, double d);
// Appends v compactly.
void appendCompact(std::string& out, const bj::value& v);
// Compact text of v.
std::string compact(const bj::value& v);
// Text of v indented by two spaces per level, no line feed at the end.
std::string indented(const bj::value& v);

// The answer envelopes, each followed by one line feed.
std::string successEnvelope(const bj::value& data);
// Appends a success envelope around data that is already JSON text.
std::string successEnvelopeRaw(std::string_view dataJson);
std::string failureEnvelope(const Error& e);

// Lenient access for peers' answers: member lookup by exact name first, else ignoring the case
// of ASCII letters. Returns nullptr when absent.
const bj::value* findMember(const bj::object& o, std::string_view name);

}  // namespace tavo::json
