// Text-to-integer conversion.
#ifndef SITEDROP_PLATFORM_CONVERT_H
#define SITEDROP_PLATFORM_CONVERT_H

#include <cstdint>
#include <string>

namespace sitedrop {

// Converts text to a signed 32-bit integer.
//
// Leading space characters (0x20 only) are skipped. Then comes either an optional "-" or "+" followed by
// decimal digits, or a hexadecimal number introduced by "$", "x", "X", "0x" or "0X" with no sign before
// it. Nothing may follow the digits, not even a space. A decimal number must lie within the signed
// 32-bit range; a hexadecimal one may have up to 32 significant bits (leading zeros are free) and is taken
// as the signed 32-bit number of that bit pattern, so "$FFFFFFFF" is -1.
//
// Throws EConvertError with "'<text>' n'est pas une valeur entière correcte" for anything else, the empty
// text included. Thread-safe.
int32_t StrToInt(const std::string& text);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_CONVERT_H
