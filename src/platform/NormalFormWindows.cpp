#include <windows.h>

#include <climits>

#include "platform/CodePages.h"
#include "platform/NormalForm.h"
#include "platform/Text.h"

namespace sitedrop {

std::string NfcOfUtf8(std::string_view text) {
  if (IsAscii(text) || text.size() > INT_MAX / 4 || !IsValidUtf8(text)) return std::string(text);
  const std::wstring wide = WideFromUtf8(text);
  if (wide.empty()) return std::string(text);
  const int wideLength = static_cast<int>(wide.size());
  if (::IsNormalizedString(NormalizationC, wide.data(), wideLength)) return std::string(text);
  // The first call gives an estimate of the length; it may fall short, so grow until it fits.
  int length = ::NormalizeString(NormalizationC, wide.data(), wideLength, nullptr, 0);
  for (int attempt = 0; attempt < 8 && length > 0; ++attempt) {
    std::wstring normal(static_cast<size_t>(length), L'\0');
    const int written = ::NormalizeString(NormalizationC, wide.data(), wideLength, normal.data(), length);
    if (written > 0) {
      normal.resize(static_cast<size_t>(written));
      return Utf8FromWide(normal);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    length = -written;  // the next estimate, as the system reports it
    if (length <= 0) break;
  }
  return std::string(text);
}

}  // namespace sitedrop
