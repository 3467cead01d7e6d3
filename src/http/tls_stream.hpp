#pragma once
// TLS over a server connection's socket, for the HTTPS listener. OpenSSL reads and writes the
// socket itself through a small BIO of ours (non-blocking calls; a would-block becomes a wait for
// the socket), so that a connection keeps no buffer of its own between requests: an idle one holds
// OpenSSL's state and nothing else (its record buffers are released between records).
//
// Ciphertext the socket does not take at once is kept until it does, so OpenSSL never has to
// retry a write; an operation completes only once everything it wrote is with the system. A
// write of several buffers (an answer's head and body) goes out in as few records as the bytes
// need. One read and one write may be in progress at the same time; all operations run on the
// socket's executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace tavo::http {

class TLSStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // The server's side of a connection on socket (which must outlive the stream). Null when
  // OpenSSL cannot make the connection's state.
  static std::unique_ptr<TLSStream> make(tcp::socket& socket, SSL_CTX* context);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  SSL* native_handle() const { return ssl_; }
  // Whether bytes are in hand already (decrypted, read ahead, or read before the handshake), so
  // that a read may not need the socket.
  bool buffered() const;

  // The handshake, as the server. already: bytes read from the socket before it, which the
  // handshake reads first; they must stay in place until it completes. Completes with the count
  // of them it used.
  template <class Token>
  auto async_handshake(boost::asio::const_buffer already, Token&& token) {
    already_ = already;
    alreadyTotal_ = already.size();
    return run<void(error_code, std::size_t)>(HandshakeStep{}, std::forward<Token>(token));
  }
  // At least one byte of plaintext into the first non-empty buffer; eof after the client's
  // close_notify, ssl::error::stream_truncated when the connection ends without one.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return run<void(error_code, std::size_t)>(ReadStep{first}, std::forward<Token>(token));
  }
  // Every byte of the buffers, unless it fails (then: the bytes whose records reached the system).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run<void(error_code, std::size_t)>(WriteStep<ConstBuffers>{buffers}, std::forward<Token>(token));
  }
  // Writes what it can of buffers now, without waiting and without a trip through the loop:
  // returns the count of bytes OpenSSL took (all of them unless the socket failed, it has to wait,
  // or a write is in progress). Ciphertext the socket did not take is held back: an
  // async_write_some that follows (of the rest, or of nothing) sends it first. delivered: the
  // bytes whose records reached the system.
  template <class ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, std::size_t& delivered, error_code& ec) {
    delivered = 0;
    if (writing_ || heldBack()) return 0;
    WriteStep<ConstBuffers> step{buffers};
    for (;;) {
      const Outcome o = step(*this);
      // Once the socket takes no more, the rest waits for it (not encrypted into memory meanwhile).
      if (o.next == Next::again && !heldBack()) continue;
      if (o.next == Next::done) ec = o.ec;
      delivered = step.delivered(heldBack());
      return step.accepted;
    }
  }
  // Sends close_notify and waits for the client's (or the end of the connection).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<void(error_code)>(ShutdownStep{}, std::forward<Token>(token));
  }

 private:
  friend struct TLSStreamBIO;
  TLSStream(tcp::socket& socket, SSL* ssl);

  // What an OpenSSL call left to do: done (with ec and bytes), call again (after flushing what
  // it wrote), or call again once the socket is readable or writable.
  static constexpr std::size_t kRecord = 16384;  // TLS's largest record of plaintext
  enum class Next { done, again, input, output };
  struct Outcome {
    Next next;
    error_code ec{};
    std::size_t bytes = 0;
  };

  Outcome handshake();
  Outcome read(boost::asio::mutable_buffer into);
  // One record's worth (or less) of plaintext.
  Outcome write(boost::asio::const_buffer record);
  Outcome shutdown();
  // Hands the socket what it takes now of the ciphertext kept back. True when none is left.
  bool flush(error_code& ec);
  bool heldBack() const { return heldBackAt_ < heldBack_.size(); }
  // Outcome of an OpenSSL call that returned ret.
  Outcome outcome(int ret);
  // A record's plaintext at offset of buffers: taken straight from the buffer it starts in when
  // that one holds a record or is the last, else gathered into scratch.
  template <class ConstBuffers>
  static boost::asio::const_buffer nextRecord(const ConstBuffers& buffers, std::size_t offset);
  static char* scratch();

  // Each step: what it does with the socket, the call, and what it got through when the
  // operation fails (heldBack: ciphertext is still waiting for the socket).
  struct HandshakeStep {
    bool reads() const { return true; }
    bool writes() const { return false; }
    std::size_t delivered(bool) const { return 0; }
    Outcome operator()(TLSStream& s) { return s.handshake(); }
  };
  struct ReadStep {
    boost::asio::mutable_buffer into;
    bool reads() const { return true; }
    bool writes() const { return false; }
    std::size_t delivered(bool) const { return 0; }
    Outcome operator()(TLSStream& s) {
      if (into.size() == 0) return {Next::done};
      return s.read(into);
    }
  };
  template <class ConstBuffers>
  struct WriteStep {
    ConstBuffers buffers;
    std::size_t accepted = 0;  // of the plaintext, by OpenSSL
    std::size_t last = 0;      // the last record's plaintext
    bool reads() const { return false; }
    bool writes() const { return true; }
    // A record is written only once the one before it is with the system.
    std::size_t delivered(bool heldBack) const { return heldBack ? accepted - last : accepted; }
    Outcome operator()(TLSStream& s) {
      const auto record = nextRecord(buffers, accepted);
      if (record.size() == 0) return {Next::done, {}, accepted};
      Outcome o = s.write(record);
      if (o.next == Next::done && !o.ec) {
        accepted += o.bytes;
        last = o.bytes;
        return {Next::again};
      }
      o.bytes = accepted;
      return o;
    }
  };
  struct ShutdownStep {
    bool reads() const { return true; }
    bool writes() const { return true; }
    std::size_t delivered(bool) const { return 0; }
    Outcome operator()(TLSStream& s) { return s.shutdown(); }
  };

  // Runs step until it is done: flushing what it wrote, waiting for the socket as it asks. A
  // read leaves the flushing to a write in progress, which may be waiting on a client that does
  // not read, so that the read still sees the client go.
  template <class Step>
  struct Op {
    TLSStream& s;
    Step step;
    Outcome result{Next::again};
    bool finished = false;
    bool wantInput = false;
    bool suspended = false;  // completed once at least, so a completion now is not inline

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      // The socket is gone (closed at the deadline, or broken).
      if (ec) return fail(self, ec);
      for (;;) {
        if (s.heldBack() && (step.writes() || !s.writing_)) {
          error_code flushError;
          if (!s.flush(flushError)) {
            if (flushError) return fail(self, flushError);
            return wait(self, tcp::socket::wait_write);
          }
        }
        if (finished) return end(self, result.ec, result.bytes);
        if (wantInput) {
          wantInput = false;
          return wait(self, tcp::socket::wait_read);
        }
        Outcome o = step(s);
        switch (o.next) {
          case Next::done:
            finished = true;
            result = o;
            break;
          case Next::again:
            break;
          case Next::input:
            wantInput = true;
            break;
          case Next::output:
            return wait(self, tcp::socket::wait_write);
        }
      }
    }

    // A failure of the step itself comes first: it is why the socket was given up.
    template <class Self>
    void fail(Self& self, error_code ec) {
      if (finished && result.ec) return end(self, result.ec, result.bytes);
      end(self, ec, step.delivered(s.heldBack()));
    }
    template <class Self>
    void wait(Self& self, tcp::socket::wait_type what) {
      suspended = true;
      s.socket_.async_wait(what, std::move(self));
    }
    template <class Self>
    void end(Self& self, error_code ec, std::size_t bytes) {
      if (!suspended) {
        // Never from inside the call that started the operation.
        suspended = true;
        finished = true;
        result.ec = ec;
        result.bytes = bytes;
        return boost::asio::post(s.socket_.get_executor(), std::move(self));
      }
      if (step.writes() && !step.reads()) s.writing_ = false;
      if constexpr (std::is_same_v<Step, ShutdownStep>)
        self.complete(ec);
      else
        self.complete(ec, bytes);
    }
  };

  template <class Signature, class Step, class Token>
  auto run(Step step, Token&& token) {
    if (step.writes() && !step.reads()) writing_ = true;
    return boost::asio::async_compose<Token, Signature>(Op<Step>{*this, std::move(step)}, token, socket_);
  }

  tcp::socket& socket_;
  SSL* ssl_;
  boost::asio::const_buffer already_;  // read before the handshake, not yet handed to OpenSSL
  std::size_t alreadyTotal_ = 0;
  // Ciphertext written by OpenSSL that the socket has not taken yet, from heldBackAt_ on. Empty
  // (and without memory) but while a client is slower than the answer.
  std::string heldBack_;
  std::size_t heldBackAt_ = 0;
  bool writing_ = false;
  bool readEnded_ = false;  // the socket read its end (no close_notify may follow)
  error_code ioError_;      // the socket's last failure, for the operation that met it
};

template <class ConstBuffers>
boost::asio::const_buffer TLSStream::nextRecord(const ConstBuffers& buffers, std::size_t offset) {
  auto it = boost::asio::buffer_sequence_begin(buffers);
  const auto end = boost::asio::buffer_sequence_end(buffers);
  boost::asio::const_buffer at;
  for (; it != end; ++it) {
    boost::asio::const_buffer b(*it);
    if (offset < b.size()) {
      at = b + offset;
      break;
    }
    offset -= b.size();
  }
  if (it == end) return {};
  // Straight from its buffer when that holds a whole record or nothing follows it.
  auto next = it;
  ++next;
  while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
  if (at.size() >= kRecord || next == end) return boost::asio::buffer(at, kRecord);
  char* out = scratch();
  std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(out, kRecord), at);
  for (; next != end && n < kRecord; ++next)
    n += boost::asio::buffer_copy(boost::asio::buffer(out + n, kRecord - n), boost::asio::const_buffer(*next));
  return boost::asio::buffer(out, n);
}

}  // namespace tavo::http
