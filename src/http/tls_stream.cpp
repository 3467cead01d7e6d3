#include "http/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace tavo::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

// The BIO OpenSSL reads and writes the connection through: the bytes read before the handshake
// first, then the socket, never blocking.
struct TLSStreamBIO {
  static TLSStream& of(BIO* b) { return *static_cast<TLSStream*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(b);
    TLSStream& s = of(b);
    if (s.already_.size() > 0) {
      *got = asio::buffer_copy(asio::buffer(out, size), s.already_);
      s.already_ += *got;
      return 1;
    }
    error_code ec;
    *got = s.socket_.read_some(asio::buffer(out, size), ec);
    if (!ec) return 1;
    if (wouldBlock(ec))
      BIO_set_retry_read(b);
    else if (ec == asio::error::eof)
      s.readEnded_ = true;
    else
      s.ioError_ = ec;
    *got = 0;
    return 0;
  }

  // Always takes everything: what the socket does not take now is kept for the operation to send.
  static int write(BIO* b, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(b);
    TLSStream& s = of(b);
    std::size_t sent = 0;
    if (!s.heldBack()) {
      error_code ec;
      sent = s.socket_.write_some(asio::buffer(data, size), ec);
      if (wouldBlock(ec)) {
        sent = 0;
      } else if (ec) {
        s.ioError_ = ec;
        return 0;
      }
    }
    if (sent < size) s.heldBack_.append(data + sent, size - sent);
    *written = size;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return of(b).readEnded_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavo server socket");
      if (m) {
        BIO_meth_set_read_ex(m, read);
        BIO_meth_set_write_ex(m, write);
        BIO_meth_set_ctrl(m, ctrl);
        BIO_meth_set_create(m, create);
      }
      return m;
    }();
    return m;
  }
};

std::unique_ptr<TLSStream> TLSStream::make(tcp::socket& socket, SSL_CTX* context) {
  error_code ec;
  socket.non_blocking(true, ec);
  BIO_METHOD* method = TLSStreamBIO::method();
  SSL* ssl = !ec && method ? SSL_new(context) : nullptr;
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<TLSStream> s(new TLSStream(socket, ssl));
  BIO_set_data(bio, s.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // Records are written whole into the BIO (it never refuses), so OpenSSL needs no retry of a
  // write; its buffers go back between records. Reading ahead takes what the socket has in one
  // call instead of a record's header and body apart.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  return s;
}

TLSStream::TLSStream(tcp::socket& socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}

TLSStream::~TLSStream() { SSL_free(ssl_); }

bool TLSStream::buffered() const { return already_.size() > 0 || SSL_has_pending(ssl_) == 1; }

TLSStream::Outcome TLSStream::outcome(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_NONE:
      return {Next::done};
    case SSL_ERROR_WANT_READ:
      return {Next::input};
    case SSL_ERROR_WANT_WRITE:
      return {Next::output};
    case SSL_ERROR_ZERO_RETURN:
      return {Next::done, asio::error::eof};
    default:
      break;
  }
  error_code ec;
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)
    ec = asio::error::eof;  // also once a client sent more handshake messages than it may
  else if (ioError_)
    ec = ioError_;
  else if (readEnded_)
    ec = asio::ssl::error::stream_truncated;
  else if (const unsigned long e = ERR_peek_last_error())
    ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
  else
    ec = asio::ssl::error::unspecified_system_error;
  ERR_clear_error();
  return {Next::done, ec};
}

TLSStream::Outcome TLSStream::handshake() {
  ERR_clear_error();
  ioError_ = {};
  Outcome o = outcome(SSL_do_handshake(ssl_));
  if (o.next == Next::done) {
    o.bytes = alreadyTotal_ - already_.size();
    already_ = {};  // the caller's: never read after the handshake
  }
  return o;
}

TLSStream::Outcome TLSStream::read(asio::mutable_buffer into) {
  ERR_clear_error();
  ioError_ = {};
  std::size_t n = 0;
  if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return {Next::done, {}, n};
  return outcome(0);
}

TLSStream::Outcome TLSStream::write(asio::const_buffer record) {
  ERR_clear_error();
  ioError_ = {};
  std::size_t n = 0;
  if (SSL_write_ex(ssl_, record.data(), record.size(), &n) == 1) return {Next::done, {}, n};
  return outcome(0);
}

TLSStream::Outcome TLSStream::shutdown() {
  ERR_clear_error();
  ioError_ = {};
  const int r = SSL_shutdown(ssl_);
  if (r == 1) return {Next::done};
  if (r == 0) return {Next::again};  // ours is sent; the client's is read next
  return outcome(r);
}

bool TLSStream::flush(error_code& ec) {
  while (heldBack()) {
    const std::size_t n = socket_.write_some(
        asio::buffer(heldBack_.data() + heldBackAt_, heldBack_.size() - heldBackAt_), ec);
    if (wouldBlock(ec)) {
      ec = {};
      return false;
    }
    if (ec) return false;
    heldBackAt_ += n;
  }
  std::string().swap(heldBack_);
  heldBackAt_ = 0;
  return true;
}

char* TLSStream::scratch() {
  // Per thread, and only for the moment of one SSL_write: OpenSSL has encrypted the record when
  // the call returns (the BIO takes it whole).
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kRecord]);
  return buffer.get();
}

}  // namespace tavo::http
