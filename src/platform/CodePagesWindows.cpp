/*
 * Converts between the system's code pages and UTF-8 by way of UTF-16. Each conversion calls the
 * Windows function twice, first to measure and then to fill a string of exactly that length.
 */
#include <windows.h>

#include <climits>

#include "platform/CodePages.h"

namespace sitedrop {
namespace {

std::wstring WideFrom(UINT codePage, std::string_view text) {
  // The system call takes its length as an int and treats zero as an error, so both cases end here
  // with an empty result.
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
  return wide;
}

}  // namespace

std::wstring WideFromUtf8(std::string_view text) { return WideFrom(CP_UTF8, text); }

std::wstring WideFromAnsi(std::string_view text) { return WideFrom(CP_ACP, text); }

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  // The explicit size means no terminating zero is expected or counted.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string AnsiToUtf8(std::string_view text) { return Utf8FromWide(WideFromAnsi(text)); }

}  // namespace sitedrop
