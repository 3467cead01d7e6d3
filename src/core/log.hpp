#pragma once
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace tavo {

// Writes one line to the process log: local "YYYY/MM/DD HH:MM:SS " prefix, the text, a line feed.
// Never pass secrets (passwords, tokens, credentials, session ids) to it.
void logLine(std::string_view text);
// The line prefix for a time: local "YYYY/MM/DD HH:MM:SS ".
std::string logTimePrefix(std::time_t t);
// Sends the log to another stream (standard error by default). The stream stays owned by the caller.
void setLogSink(std::FILE* sink);

}  // namespace tavo
