#include <dlfcn.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <climits>
#include <vector>

#include "platform/CodePages.h"
#include "platform/NormalForm.h"
#include "platform/Text.h"

namespace sitedrop {
namespace {

// ICU keeps its normalisation data for the life of its library, which the server unloads along with
// ours: the data would be lost without being freed at every unload. Pinned, the library stays in the
// process with its data, and a library loaded again finds both as they were.
const UNormalizer2* NfcInstance(UErrorCode* status) {
  static const bool pinned = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&unorm2_getNFCInstance), &info) == 0 || !info.dli_fname) return false;
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
  return unorm2_getNFCInstance(status);
}

}  // namespace

std::string NfcOfUtf8(std::string_view text) {
  // ASCII is its own normal form, and most names are ASCII.
  if (IsAscii(text) || text.size() > INT_MAX / 4 || !IsValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = NfcInstance(&status);
  if (U_FAILURE(status)) return std::string(text);

  // UTF-8 to UTF-16 never needs more code units than there are bytes.
  std::vector<UChar> wide(text.size());
  int32_t wideLength = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  if (unorm2_isNormalized(nfc, wide.data(), wideLength, &status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;

  // Composition never lengthens a text by more than a few times (a singleton expands to three at most).
  std::vector<UChar> normal(static_cast<size_t>(wideLength) * 3 + 16);
  const int32_t normalLength =
      unorm2_normalize(nfc, wide.data(), wideLength, normal.data(), static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  std::string out(static_cast<size_t>(normalLength) * 3, '\0');
  int32_t outLength = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, normal.data(), normalLength, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(outLength));
  return out;
}

}  // namespace sitedrop
