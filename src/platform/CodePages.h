// Text in the encodings that clients and the system use: UTF-8, windows-1252 and, on Windows, the system's
// ANSI code page and UTF-16.
//
// All functions are pure and thread-safe; none throws but std::bad_alloc.
#ifndef SITEDROP_PLATFORM_CODEPAGES_H
#define SITEDROP_PLATFORM_CODEPAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sitedrop {

// The length of the well-formed UTF-8 sequence that begins at text[at] (1 for an ASCII byte, 2 to 4
// otherwise), or 0 when none begins there: a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate (U+D800 to U+DFFF) or a code point above U+10FFFF. When the result is not 0 and
// codePoint is given, it receives the character.
size_t Utf8SequenceAt(std::string_view text, size_t at, char32_t* codePoint = nullptr);

// True when the whole text is well-formed UTF-8 (the empty text and plain ASCII are).
bool IsValidUtf8(std::string_view text);

// The text read as windows-1252, in UTF-8. Every byte is a character: 0x80 to 0x9F are the code page's
// letters and signs (0x80 the euro sign, 0x92 the right single quotation mark...); the five bytes the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters of the same number
// (U+0081...), as Windows' own conversion maps them; every other byte is the Latin-1 character of its value.
std::string Windows1252ToUtf8(std::string_view text);

// The text read in the system's ANSI code page, in UTF-8: on Windows the code page that
// MultiByteToWideChar(CP_ACP) applies (bytes it cannot map become its replacement character); on POSIX,
// which has no such setting, windows-1252 as above.
std::string AnsiToUtf8(std::string_view text);

#ifdef _WIN32
// UTF-8 text as UTF-16. Expects well-formed UTF-8; an ill-formed sequence becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
// Text in the ANSI code page (MultiByteToWideChar(CP_ACP)) as UTF-16.
std::wstring WideFromAnsi(std::string_view text);
// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);
#endif

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_CODEPAGES_H
