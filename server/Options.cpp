/*
 * Turns the program's arguments into one TServerOptions, which starts from the defaults in its
 * declaration and is overwritten option by option. ParseCommandLine walks the arguments once,
 * splits each into a name and a value, and hands values with a form of their own to the small
 * parsers above it, which write into the options or return the checked text. Bad input ends the
 * walk with EUsage, so a caller gets complete options or none. Defaults that depend on the
 * environment or on another option are filled in after the walk, when the order of the arguments
 * no longer matters. No file, library or address named here is opened or looked up.
 */
#include "Options.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace sitedropserver {
namespace {

// Reads a decimal number and refuses it outside low..high, both ends included. Callers cast the
// result to narrower types without a further test, so high must fit the field it is meant for.
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t low, uint64_t high) {
  // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so stoull below cannot overflow. The digit test also refuses signs,
  // spaces and suffixes, which stoull would partly accept: "-1" would wrap round to a huge value
  // and "10k" would read as 10.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw EUsage(option + ": not a number: " + text);
  uint64_t value = std::stoull(text);
  if (value < low || value > high)
    throw EUsage(option + ": " + text + " is out of range " + std::to_string(low) + ".." + std::to_string(high));
  return value;
}

void ParseListen(const std::string& text, TServerOptions& options) {
  // The last colon divides host from port, since an IPv6 address has colons itself: "[::1]:8080"
  // gives "[::1]" and "8080". An empty host, as in ":8080", is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw EUsage("--listen: expected HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  // The brackets only set an IPv6 address off from its port, so "[::1]" is stored as "::1". A bare
  // "[]" is too short to be stripped and stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  options.ListenHost = host;
  // An empty port, as in "localhost:", fails in ParseNumber as not a number. The upper bound of
  // 65535 keeps the cast from losing bits.
  options.ListenPort = static_cast<uint16_t>(ParseNumber("--listen", text.substr(colon + 1), 0, 65535));
}

void ParseMount(const std::string& text, TServerOptions& options) {
  // The first equals sign divides, so a library's file name may contain more of them while a
  // prefix cannot. Both sides must be non-empty, which also makes the call of front() below valid.
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
    throw EUsage("--mount: expected PREFIX=LIBRARY, got " + text);
  std::string prefix = text.substr(0, equals);
  if (prefix.front() != '/') throw EUsage("--mount: the prefix must begin with a slash: " + prefix);
  // The prefix is plain text, not a piece of a URL: "/a%20b" is refused, while "/a b" passes.
  if (prefix.find_first_of("?#%") != std::string::npos)
    throw EUsage("--mount: the prefix must be a plain path: " + prefix);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // By now "/upload//" has become "/upload", and "/" has become the empty string. Mounts keep the
  // order of the command line, and a prefix given twice is stored twice.
  options.Mounts.push_back({prefix, text.substr(equals + 1)});
}

// Splits CODE=FILE at the first equals sign, so "413=/srv/a=b.html" gives 413 and "/srv/a=b.html".
void ParseErrorPage(const std::string& text, TServerOptions& options) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals + 1 == text.size())
    throw EUsage("--error-page: expected CODE=FILE, got " + text);
  // An empty code, as in "=page.html", passes the test above and is refused here, because
  // ParseNumber takes no empty text.
  const unsigned status = static_cast<unsigned>(ParseNumber("--error-page", text.substr(0, equals), 400, 599));
  options.ErrorPages.push_back({status, text.substr(equals + 1)});
}

// A plain path prefix, as --mount takes one, without its final slashes.
std::string ParsePrefix(const std::string& option, std::string prefix) {
  // The empty test must come first, as front() on an empty string is undefined. Only the text as
  // given is tested: "/" is accepted here and returned as the empty string, which stands for the
  // whole site.
  if (prefix.empty() || prefix.front() != '/') throw EUsage(option + ": the prefix must begin with a slash: " + prefix);
  if (prefix.find_first_of("?#%") != std::string::npos)
    throw EUsage(option + ": the prefix must be a plain path: " + prefix);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

// A charset name goes into a header line as it is: only the characters of registered names.
std::string ParseCharset(const std::string& text) {
  // Spaces, quotes, semicolons and line breaks are all outside this set, so the name can neither
  // end the header line nor start another parameter in it.
  if (text.empty() || text.size() > 40 || !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':' || c == '+';
      }))
    throw EUsage("--charset: not a charset name: " + text);
  return text;
}

}  // namespace

// Options that hold one value take the last one given, while --mount, --error-page,
// --trusted-proxy and --untrusted add to their lists.
TServerOptions ParseCommandLine(const std::vector<std::string>& args) {
  TServerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (name == "--help" || name == "-h") {
      // The walk goes on after --help, so a mistake in a later argument still throws rather than
      // leaving Help set.
      options.Help = true;
      continue;
    }
    if (name.rfind("--", 0) != 0) throw EUsage("unexpected argument: " + name);
    // Only the first equals sign is cut here: "--mount=/a=lib.so" becomes the name "--mount" and
    // the value "/a=lib.so", which ParseMount splits again.
    if (size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      // Tells "--root=", whose value is empty, from "--root", whose value is the next argument.
      inlineValue = true;
    }
    static const char* const kKnown[] = {"--listen",
                                         "--root",
                                         "--mount",
                                         "--read-ahead",
                                         "--max-body",
                                         "--timeout",
                                         "--header-timeout",
                                         "--max-connections",
                                         "--max-connections-per-client",
                                         "--access-log",
                                         "--error-page",
                                         "--request-buffering",
                                         "--body-buffer",
                                         "--temp-dir",
                                         "--io-threads",
                                         "--workers",
                                         "--queue",
                                         "--trusted-proxy",
                                         "--untrusted",
                                         "--charset"};
    // The name is checked before a value is fetched, so a misspelt last option is reported as
    // unknown, not as missing its value. A new option needs its name in this list and a branch
    // below; with the name alone, its value would be read and dropped.
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
      throw EUsage("unknown option: " + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw EUsage(name + ": missing value");
      // Stepping i here keeps the loop from reading the value as an option. The value is taken as
      // it stands, even with a leading dash, which lets "--access-log -" work.
      value = args[++i];
    }
    if (name == "--listen") {
      ParseListen(value, options);
    } else if (name == "--root") {
      if (value.empty()) throw EUsage("--root: empty directory");
      options.Root = value;
    } else if (name == "--mount") {
      ParseMount(value, options);
    } else if (name == "--read-ahead") {
      options.ReadAhead = static_cast<uint32_t>(ParseNumber(name, value, 0, 64u << 20));
    } else if (name == "--max-body") {
      // The highest limit accepted is 4294967294, one below the largest 32-bit value, though the
      // field itself has 64 bits.
      options.MaxBody = ParseNumber(name, value, 0, std::numeric_limits<uint32_t>::max() - 1);
    } else if (name == "--timeout") {
      options.TimeoutSeconds = static_cast<uint32_t>(ParseNumber(name, value, 1, 86400));
    } else if (name == "--header-timeout") {
      // Not compared with --timeout here, as that option may still follow.
      options.HeaderTimeoutSeconds = static_cast<uint32_t>(ParseNumber(name, value, 1, 86400));
    } else if (name == "--max-connections") {
      options.MaxConnections = static_cast<uint32_t>(ParseNumber(name, value, 1, 1000000));
    } else if (name == "--max-connections-per-client") {
      options.MaxConnectionsPerClient = static_cast<uint32_t>(ParseNumber(name, value, 0, 10000));
    } else if (name == "--error-page") {
      ParseErrorPage(value, options);
    } else if (name == "--access-log") {
      if (value.empty()) throw EUsage("--access-log: expected FILE, - or off");
      options.AccessLog = value;
    } else if (name == "--request-buffering") {
      if (value != "on" && value != "off") throw EUsage("--request-buffering: expected on or off, got " + value);
      options.RequestBuffering = value == "on";
    } else if (name == "--body-buffer") {
      options.BodyBuffer = ParseNumber(name, value, 0, 1ull << 30);
    } else if (name == "--temp-dir") {
      if (value.empty()) throw EUsage("--temp-dir: empty directory");
      options.TempDir = value;
    } else if (name == "--io-threads") {
      options.IoThreads = static_cast<uint32_t>(ParseNumber(name, value, 1, 1024));
    } else if (name == "--workers") {
      // The lower bound of 1 leaves 0 to mean "not given", which the step after the loop relies
      // on.
      options.Workers = static_cast<uint32_t>(ParseNumber(name, value, 1, 4096));
    } else if (name == "--queue") {
      options.Queue = static_cast<uint32_t>(ParseNumber(name, value, 0, 1000000));
    } else if (name == "--trusted-proxy") {
      std::optional<TAddressRange> range = ParseAddressRange(value);
      if (!range) throw EUsage("--trusted-proxy: expected ADDRESS or ADDRESS/BITS, got " + value);
      options.TrustedProxies.push_back(*range);
    } else if (name == "--untrusted") {
      options.UntrustedPrefixes.push_back(ParsePrefix(name, value));
    } else if (name == "--charset") {
      options.Charset = ParseCharset(value);
    }
  }
  if (options.TempDir.empty()) options.TempDir = DefaultTempDir();
  // This waits for the end of the loop because --request-buffering may come after any other
  // option. With "--request-buffering off" alone the result is 256; with "--workers 8" it stays 8.
  // IoThreads keeps its 0, which is not resolved here.
  if (options.Workers == 0) options.Workers = DefaultWorkers(options.RequestBuffering);
  return options;
}

std::string DefaultTempDir() {
  // Not /tmp: it is often a memory file system, which would put the bodies back into memory.
  const char* dir = std::getenv("TMPDIR");
  // Tests the pointer before the first character, since getenv returns null for an unset variable.
  // The text is copied into the returned string, so later changes of the environment do not reach
  // it.
  return dir && *dir ? dir : "/var/tmp";
}

uint32_t DefaultWorkers(bool requestBuffering) { return requestBuffering ? 32 : 256; }

// The defaults and ranges are written out by hand, so a change in TServerOptions, DefaultWorkers
// or the bounds above must be repeated here. The text is a raw string: a closing parenthesis
// directly followed by a double quote would end it.
std::string UsageText() {
  return R"(usage: sitedrop-server [--listen HOST:PORT] [--root DIR] [--mount PREFIX=LIBRARY]...
                       [--read-ahead BYTES] [--max-body BYTES] [--timeout SECONDS]
                       [--header-timeout SECONDS] [--max-connections N]
                       [--max-connections-per-client N] [--access-log FILE|-|off]
                       [--error-page CODE=FILE]...
                       [--request-buffering on|off] [--body-buffer BYTES] [--temp-dir DIR]
                       [--io-threads N] [--workers N] [--queue N]
                       [--trusted-proxy ADDRESS[/BITS]]... [--untrusted PREFIX]...
                       [--charset NAME]

An HTTP/1.1 server that serves the static files below DIR and hands the requests of each mounted
path to an ISAPI extension library.

  --listen HOST:PORT      address to listen on (default 127.0.0.1:8080); port 0 picks a free port.
                          Once listening, the server prints "listening on http://HOST:PORT".
  --root DIR              serve the files below DIR (GET and HEAD; index.html for a directory).
                          Without it, only mounted paths answer.
  --mount PREFIX=LIBRARY  load the extension LIBRARY (a .so exporting GetExtensionVersion,
                          HttpExtensionProc and TerminateExtension) and hand it every request whose
                          path is PREFIX or lies below PREFIX/. May be given several times.
  --read-ahead BYTES      body bytes held before the extension is called (default 49152); the
                          extension reads the rest with ReadClient.
  --max-body BYTES        largest request body accepted (default 30000000); a larger one is
                          answered 413.
  --timeout SECONDS       the longest wait between two reads of a body and for a write, and the
                          longest for a header (default 120); see the README for the body's deadline.
  --header-timeout SECONDS
                          the whole header of a request must arrive within this time (default 30,
                          at most --timeout); an idle connection closes after it.
  --max-connections N     connections served at once (default 10000); further ones get 503.
  --max-connections-per-client N
                          connections of one client address at once (default 64; 0 for no limit);
                          further ones get 503. Through a --trusted-proxy, the requests in progress
                          of one forwarded client are held to N instead.
  --access-log FILE|-|off one line per request in the Common Log Format, to FILE, to standard
                          output (-, the default), or not at all (off).
  --error-page CODE=FILE  send the HTML file FILE in place of the server's own page for the status
                          CODE (400 to 599), as in 413=/srv/www/too-large.html. May be repeated.
  --request-buffering on|off
                          read an extension's request body whole before calling it (default on),
                          so a slow client holds no extension call; off streams a body with
                          Content-Length from the socket (a chunked one is read whole either way).
  --body-buffer BYTES     body bytes kept in memory per request (default 1048576); the rest goes
                          to an unnamed temporary file.
  --temp-dir DIR          where those files go (default $TMPDIR, else /var/tmp).
  --io-threads N          threads that run every connection's reads, writes and deadlines
                          (default: one per core).
  --workers N             threads that call the extensions (default 32; 256 with
                          --request-buffering off, where a call waits for its client's bytes).
  --queue N               requests ready for the extension that wait for a worker (default 1024);
                          a request beyond them gets 503.
  --trusted-proxy ADDRESS[/BITS]
                          a reverse proxy (IPv4 or IPv6, one address or a network): for its
                          requests the client is the last address in X-Forwarded-For that is not
                          a trusted proxy, in the access log, REMOTE_ADDR and the per-client
                          limit. May be repeated.
  --untrusted PREFIX      serve the files below PREFIX as uploaded content, with
                          "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox",
                          so that an uploaded page runs no script on the site. May be repeated.
  --charset NAME          add "; charset=NAME" to the Content-Type of text files (text/*).
  --help                  print this text.

SIGINT or SIGTERM stops accepting, lets the requests in progress end, then calls each extension's
TerminateExtension(HSE_TERM_MUST_UNLOAD) and unloads it. SIGHUP or SIGUSR1 reopens the
access log FILE, for log rotation.
)";
}

}  // namespace sitedropserver
