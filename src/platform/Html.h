// Text made safe for an HTML page.
#ifndef SITEDROP_PLATFORM_HTML_H
#define SITEDROP_PLATFORM_HTML_H

#include <string>

namespace sitedrop {

// & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte unchanged. Thread-safe.
std::string HtmlEscape(const std::string& text);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_HTML_H
