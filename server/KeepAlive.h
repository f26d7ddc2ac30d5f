// The one rule that says whether a connection serves another request after a response, whoever composed
// the response (the server itself, the static files, an extension through the bridge). Thread-safe.
#ifndef SITEDROP_SERVER_KEEPALIVE_H
#define SITEDROP_SERVER_KEEPALIVE_H

#include <cstdint>

#include "RequestCheck.h"

namespace sitedropserver {

// An unread request body up to this size is read and dropped so that the connection can serve the next
// request; a larger one closes the connection.
constexpr uint64_t kDrainLimit = 1024 * 1024;

// What decides whether a connection serves another request once a response is sent.
struct TKeepAliveFacts {
  bool Refusal = false;     // the server refuses the request (malformed, a timeout, a failure)
  uint64_t UnreadBody = 0;  // request body bytes still to be read; UINT64_MAX when unknown or never read
  uint64_t DrainLimit = kDrainLimit;
  bool BodyFailed = false;    // the request body could not be read
  bool Framed = true;         // the response's length is announced
  bool ClosesItself = false;  // the response's own header says Connection: close
  bool Complete = true;       // the response's body went out as long as announced
  bool Broken = false;        // a write to the client failed
};

// The client asks for it (HTTP/1.1 by default, HTTP/1.0 with Connection: keep-alive), the server is not
// stopping, the response is framed and whole and does not close by itself, and at most DrainLimit of a
// readable request body is left to read and drop.
bool KeepAlive(const TRequestFacts& facts, bool stopping, const TKeepAliveFacts& answer);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_KEEPALIVE_H
