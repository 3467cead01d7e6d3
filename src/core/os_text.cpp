/*
 * Keeps text in UTF-8 inside the program and converts it where it meets the system: paths,
 * environment, arguments, error messages and the console. The two UTF converters are built on
 * every platform, and the Windows half uses them around the wide-character calls. The other half
 * passes bytes through unchanged. On Windows, writeText and readLine first ask consoleOf whether
 * the stream is a real console, and treat files and pipes as plain bytes.
 */
#include "core/os_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "core/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tavo {

std::u16string utf16FromUTF8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The step is the size decodeRune reports, which must be at least 1 even for invalid input, or
  // the loop would not end.
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::decodeRune(text, i);
    i += r.size;
    if (r.cp < 0x10000) {
      out += static_cast<char16_t>(r.cp);
    } else {
      // Above U+FFFF the 20 bits left after subtracting 0x10000 are split in two halves: U+1F600
      // gives v = 0xF600, hence 0xD83D and 0xDE00.
      const char32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string utf8FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Writes one code point in one to four bytes; U+20AC takes the third branch and gives E2 82 AC.
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate counts only with a low one right behind it; the extra step then skips the
    // second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate has no UTF-8 form. Only this unit is replaced; the next is looked at
      // afresh.
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

#if defined(_WIN32)

std::wstring wideFromUTF8(std::string_view text) {
  const std::u16string u = utf16FromUTF8(text);
  // wchar_t has 16 bits on Windows, so the units carry over one to one.
  return std::wstring(u.begin(), u.end());
}

std::string utf8FromWide(std::wstring_view text) {
  return utf8FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(utf8FromWide(argv[i]));
  return out;
}

// With a module, its message table is searched as well as the system's. A code without a message
// gives "error (code)", so the number is never lost.
std::string windowsErrorText(unsigned long code, void* module) {
  wchar_t* text = nullptr;
  // Inserts are ignored because no arguments are passed for placeholders in the message.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD n =
      FormatMessageW(flags, static_cast<HMODULE>(module), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
  // The system allocated the buffer, so it is freed here, after w has taken its copy.
  if (text) LocalFree(text);
  // Messages end in a full stop (an ideographic one in Chinese) and a line end.
  while (!w.empty() &&
         (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.' || w.back() == L'\x3002'))
    w.pop_back();
  const std::string out = w.empty() ? std::string("error") : utf8FromWide(w);
  return out + " (" + std::to_string(code) + ")";
}

// Ordinal comparison follows no locale, so the result doesn't depend on the user's language
// settings.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const std::wstring wa = wideFromUTF8(a), wb = wideFromUTF8(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

std::filesystem::path pathFromUTF8(std::string_view text) { return std::filesystem::path(wideFromUTF8(text)); }
std::string pathText(const std::filesystem::path& path) { return utf8FromWide(path.native()); }

std::optional<std::string> environmentValue(const std::string& name) {
  const wchar_t* v = ::_wgetenv(wideFromUTF8(name).c_str());
  if (!v) return std::nullopt;
  return utf8FromWide(v);
}

namespace {

HANDLE consoleOf(std::FILE* stream) {
  const int fd = ::_fileno(stream);
  if (fd < 0) return nullptr;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, which is what tells a console from a redirected
  // stream.
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

bool isTerminal(std::FILE* stream) { return consoleOf(stream) != nullptr; }

void writeText(std::FILE* out, std::string_view text) {
  if (HANDLE console = consoleOf(out)) {
    // WriteConsoleW bypasses the stdio buffer; text still waiting there would otherwise appear
    // after this one.
    std::fflush(out);
    const std::wstring w = wideFromUTF8(text);
    for (std::size_t off = 0; off < w.size();) {
      DWORD written = 0;
      // Written in pieces: 20000 units go out as 8192, 8192 and 3616, or more if a call accepts
      // less.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(w.size() - off, 8192));
      // Success with nothing written also ends the loop, which would otherwise spin forever.
      if (!WriteConsoleW(console, w.data() + off, want, &written, nullptr) || written == 0) return;
      off += written;
    }
    return;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::optional<std::string> readLine() {
  if (HANDLE console = consoleOf(stdin)) {
    std::wstring line;
    wchar_t buf[256];
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(console, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0) break;
      line.append(buf, got);
      // A line longer than the buffer arrives over several reads. Without a line feed, reading
      // stops once 65536 units are exceeded.
      if (line.find(L'\n') != std::wstring::npos || line.size() > 65536) break;
    }
    // An empty line still holds its line end at this point, so it comes back as "" and not as the
    // end of input.
    if (line.empty() || line[0] == L'\x1a') return std::nullopt;  // Ctrl+Z: the end of the input
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    return utf8FromWide(line);
  }
  std::string line;
  int c = 0;
  while ((c = std::getc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#else

std::filesystem::path pathFromUTF8(std::string_view text) { return std::filesystem::path(std::string(text)); }
// Paths are bytes here, so a name that isn't valid UTF-8 survives the round trip.
std::string pathText(const std::filesystem::path& path) { return path.native(); }

std::optional<std::string> environmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

void writeText(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::optional<std::string> readLine() {
  std::string line;
  int c = 0;
  while ((c = std::getc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  // A last line without a line feed is still returned; the end is reported only when nothing was
  // read.
  if (c == EOF && line.empty()) return std::nullopt;
  // Drops the carriage return of input with CR LF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#endif

}  // namespace tavo
