// The body type of the server's request parser. The parser hands it every body byte once, de-chunked;
// it either appends them to a body store (the body read ahead of the extension) or copies them into the
// room a reader gave it (the body streamed to the extension), as Beast's buffer_body does. Neither way
// allocates, zero-fills or copies per chunk beyond the bytes themselves.
#ifndef SITEDROP_SERVER_REQUESTBODY_H
#define SITEDROP_SERVER_REQUESTBODY_H

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>

#include "BodyStore.h"

namespace sitedropserver {

struct TRequestBody {
  struct value_type {
    // When set, every body byte goes to the store; a failure of the store ends the parse with the
    // store's error, kept in StoreFailure.
    TBodyStore* Store = nullptr;
    // Otherwise: where the next body bytes go, and how many fit. Once full, the parser stops with
    // http::error::need_buffer until it is given more room.
    char* Data = nullptr;
    size_t Size = 0;
    boost::system::error_code StoreFailure;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      if (body_.Store) {
        size_t taken = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
          boost::asio::const_buffer piece = *it;
          if (boost::system::error_code failure = body_.Store->Append(piece.data(), piece.size())) {
            ec = body_.StoreFailure = failure;
            return taken;
          }
          taken += piece.size();
        }
        ec = {};
        return taken;
      }
      if (!body_.Data) {
        ec = boost::beast::http::error::need_buffer;
        return 0;
      }
      const size_t copied = boost::asio::buffer_copy(boost::asio::buffer(body_.Data, body_.Size), buffers);
      body_.Data += copied;
      body_.Size -= copied;
      if (copied == boost::asio::buffer_size(buffers))
        ec = {};
      else
        ec = boost::beast::http::error::need_buffer;
      return copied;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_REQUESTBODY_H
