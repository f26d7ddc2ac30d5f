// The file names that Windows would not store under the name given.
//
// Win32 path handling drops the dots and spaces at the end of a name (a.php. is stored as a.php), and a
// reserved device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, and COM or LPT followed by the
// ANSI superscript digits 1, 2, 3; in any letter case, with or without an extension, blanks before the
// extension included) opens the device instead of a file. The Windows file
// system layer refuses such names as targets rather than let bytes go elsewhere than the name says.
//
// Pure text rules, built on every system so that they are tested everywhere; only the Windows build applies
// them. Thread-safe.
#ifndef SITEDROP_PLATFORM_WINDOWSNAMES_H
#define SITEDROP_PLATFORM_WINDOWSNAMES_H

#include <string>
#include <string_view>

namespace sitedrop {

// The last component of a path: what follows its last backslash or slash (the whole path without one).
std::string_view LastPathComponent(std::string_view path);

// False when Windows would store or open a file of this name (one path component, 8-bit text) under
// another name or as a device: a reserved device name, or a name ending in a dot or a space. The empty
// name is not judged here and answers true.
bool WindowsKeepsFileName(std::string_view name);

// The same rule for a name in UTF-8, where the superscript digits are the two-byte sequences of U+00B9,
// U+00B2 and U+00B3.
bool WindowsKeepsUtf8FileName(std::string_view name);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_WINDOWSNAMES_H
