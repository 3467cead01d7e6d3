#pragma once
// Every API answer goes out through these two: one envelope, one writer.
#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "http/message.hpp"

namespace tavo {

// Writes a success envelope {"code":0,"data":…,"success":true} with the given status.
void jsonResponse(http::Response& w, unsigned status, const boost::json::value& data);
// Same, with data that is already JSON text.
void jsonResponseRaw(http::Response& w, unsigned status, std::string_view dataJson);
// Same, with the whole envelope already written.
void jsonEnvelope(http::Response& w, unsigned status, std::string_view envelope);
// Writes the failure envelope of an API error; any other failure is answered as a storage error
// and its text goes to the process log.
void fail(http::Response& w, const Error& e);

// The error every non-API failure is answered with.
Error localStorageError();

}  // namespace tavo
