#pragma once
// Reads `success` and `code` of a device's answer without building a document: the answer may be
// 16 MiB and is relayed as it is, so it is scanned once in place and never copied or decoded
// into values.
#include <string_view>

#include "peer/pos_client.hpp"

namespace tavo::gateway {

// The same reading as readEnvelopeSignal (member names without regard to case, the exact spelling
// first when a name comes in several; a member of another type or a body that is not one JSON
// object gives nothing), done by a streaming parser.
EnvelopeSignal scanAnswer(std::string_view body);

}  // namespace tavo::gateway
