#include "platform/CodePages.h"

namespace sitedrop {

// POSIX has no ANSI code page; the clients that send something other than UTF-8 are Latin-1 pages, which
// browsers send in windows-1252.
std::string AnsiToUtf8(std::string_view text) { return Windows1252ToUtf8(text); }

}  // namespace sitedrop
