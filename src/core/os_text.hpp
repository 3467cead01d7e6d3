#pragma once
// Text that crosses into the operating system. Inside the service every text is UTF-8; Windows
// speaks UTF-16 (its "W" functions) or a code page that changes from computer to computer (its "A"
// functions, the narrow C runtime, a plain main's arguments). Arguments, environment, paths, error
// texts and the console therefore go through these helpers, never through the narrow forms.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string utf16FromUTF8(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUTF16(std::u16string_view text);

// A path from UTF-8 text and back: the only two ways a path is made from a text or shown as one.
// (std::filesystem::path(std::string) and path::string() take the narrow encoding, which on Windows
// is neither UTF-8 nor the same in both directions.)
std::filesystem::path pathFromUTF8(std::string_view text);
std::string pathText(const std::filesystem::path& path);

// An environment variable's value as UTF-8, or none when it is not set.
std::optional<std::string> environmentValue(const std::string& name);

// Writes UTF-8 text to standard output or standard error: to a Windows console as UTF-16 (which
// shows in any console code page), otherwise the bytes as they are.
void writeText(std::FILE* out, std::string_view text);
// Reads one line from standard input without its line end: from a Windows console as UTF-16,
// converted to UTF-8; otherwise the bytes as they are. None at the end of the input.
std::optional<std::string> readLine();
// Whether the stream is an interactive terminal (a console on Windows).
bool isTerminal(std::FILE* stream);

#if defined(_WIN32)
std::wstring wideFromUTF8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);
// The program's arguments (wmain's), program name first, as UTF-8.
std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv);
// Windows' text for an error code (of module's message table when given, else the system's), as
// UTF-8 without the final full stop and line end, followed by the code: "Access is denied (5)".
std::string windowsErrorText(unsigned long code, void* module = nullptr);
// Whether two names are the same as Windows compares file and adapter names: ignoring case.
bool equalIgnoringCase(std::string_view a, std::string_view b);
#endif

}  // namespace tavo
