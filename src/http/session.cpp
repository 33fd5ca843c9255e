// One connection's read, handle, write and close.

#include "http/session.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/blocking.hpp"
#include "http/answer_output.hpp"
#include "http/detached_outlet.hpp"
#include "http/protocol.hpp"
#include "http/request_parser.hpp"
#include "json/reader.hpp"

namespace vantrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Bytes of later requests that are read ahead while a handler runs; past this the session
// stops reading until the answer is written.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// Reads of a head start small and double with what has arrived, and the read-ahead chunk is
// small: an idle kept-alive connection holds little more than this while it waits.
constexpr std::size_t kSmallRead = 2 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// After the last answer on a connection the sending side is closed and unread input is
// drained for this long, so the peer's unread input does not turn the close into a reset that
// destroys the answer in flight.
constexpr std::chrono::milliseconds kLingerTime{500};
// The kernel's send buffer of a detached answer (a feed that may stay open for hours, many at a
// time): small, so an idle stream holds little and a client that stops reading is noticed
// after a few parts rather than megabytes.
constexpr int kDetachedSendBuffer = 32 * 1024;
constexpr std::string_view kChunkEnd = "\r\n";

// The session's state is guarded by its mutex, taken by every completion handler; the request
// handler runs without it, on the thread that read the request, while the session keeps
// watching the socket. A handler that streams its answer (Response::flush) hands each part to
// write(), which queues it and waits while the client is slow; the loop writes it out.
class Connection final : public Session,
                         public DetachedStream,
                         public std::enable_shared_from_this<Connection>,
                         private BodySink {
 public:
  // The parts of a detached answer, on the loop's writer, from its outlet (detached_outlet.hpp).
  void deliver(const SharedBytes& part) override {
    enter([&] {
      if (!part) {
        endDetached();
        return;
      }
      if (cn_.closed || rq_.endWanted) return;
      if (out_.queuedBytes() > rq_.queueLimit) {
        close();  // the client does not keep up: dropped rather than held without end
        return;
      }
      rq_.bodyBytes += part->size();
      if (rq_.writing || rq_.continuePending || !out_.drained()) {
        out_.queuePart(*part);
        pump();
        return;
      }
      writeNow(*part);
    });
  }
  void onClose(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (cn_.closed) {
      asio::post(sock_.get_executor(), std::move(fn));
      return;
    }
    closeHook_ = std::move(fn);
  }

  Connection(SessionHost& host, Loop& loop, tcp::socket socket)
      : host_(host),
        settings_(host.settings()),
        router_(host.router()),
        loops_(host.loops()),
        loop_(loop),
        sock_(std::move(socket)),
        timer_(sock_.get_executor()) {
    // Answers are written straight from the thread that made them; only a rest that does not
    // fit the socket's buffer waits for an asynchronous write.
    error_code ec;
    sock_.non_blocking(true, ec);
  }

  void start() override {
    asio::post(sock_.get_executor(),
               [self = shared_from_this()] { self->enter([&] { self->beginRequest(true); }); });
  }

  // A session waiting for a request it has not seen a byte of is closed; a busy one closes
  // after its current answer (writeResponse reads the flag).
  void onShutdown() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->enter([&] {
        if (self->rq_.detached) {
          self->endDetached();
          return;
        }
        if (self->cn_.phase == Phase::kReading && self->cn_.awaitingFirst && self->isIdle()) {
          self->close();
        }
      });
    });
  }

 private:
  // Runs `step` under the lock, then whatever it left due: the handler of a complete request
  // (without the lock) and the steps after an answer written at once, in a loop rather than
  // by recursion, so pipelined requests do not deepen the stack.
  template <class Step>
  void enter(Step&& step) {
    std::unique_lock lock(mu_);
    step();
    for (;;) {
      if (cn_.writeDone) {
        cn_.writeDone = false;
        onWritten();
      } else if (cn_.handlerDue) {
        cn_.handlerDue = false;
        lock.unlock();
        runHandler();
        lock.lock();
        onHandlerDone();
      } else {
        return;
      }
    }
  }

  // Without the lock: while the phase is kHandling nothing else touches the request and the
  // answer.
  void runHandler() {
    loops_.beginHandler(loop_);
    try {
      if (settings_.observer) settings_.observer->requestStarted(req_, res_);
      router_.serve(res_, req_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req_.method.c_str(),
                   req_.target.c_str(), e.what());
      rq_.aborted = true;
    } catch (...) {
      std::fprintf(stderr, "http: handler for %s %s failed\n", req_.method.c_str(),
                   req_.target.c_str());
      rq_.aborted = true;
    }
    stop_.request_stop();
    loops_.endHandler(loop_);
  }

  enum class Phase { kReading, kHandling, kWriting, kLinger, kClosed };

  const ServerSettings& settings() const { return settings_; }

  // No byte of a next request has arrived, neither in our buffer nor in the socket's.
  bool isIdle() {
    error_code ec;
    return buffer_.size() == 0 && sock_.available(ec) == 0;
  }

  // ---- reading -------------------------------------------------------------------------------

  void beginRequest(bool fresh) {
    cn_.phase = Phase::kReading;
    rq_ = RequestState{};
    parser_.emplace(req_, settings().bodyLimit);
    // Not eager until the head is complete, so the bytes of the head can be counted exactly
    // (the parser stops right after it); the parser's own limit only sees unconsumed input.
    parser_->eager(false);
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(settings().headerLimit, UINT32_MAX)));
    if (buffer_.size() > 0) {
      cn_.awaitingFirst = false;
      cn_.idleWait = false;
      setDeadline(Clock::now() + settings().readTimeout);
      parse();
      return;
    }
    if (cn_.peerDone || (host_.shuttingDown() && isIdle())) {
      close();
      return;
    }
    // What a large request left behind is given back before a possibly long idle wait (any
    // pending read targets the read-ahead chunk here).
    if (buffer_.capacity() > 2 * kSmallRead && !(cn_.readPending && cn_.readIntoBuffer)) {
      buffer_.shrink_to_fit();
    }
    cn_.awaitingFirst = true;
    // A new connection gets the read time-out from the start; a kept-alive one waits up to the
    // idle time-out for the first byte of its next request.
    cn_.idleWait = !fresh;
    setDeadline(Clock::now() + (fresh ? settings().readTimeout : settings().idleTimeout));
    readMore();
  }

  // Reads more input. While a request is being handled or answered, input goes to a separate
  // read-ahead chunk first: the read may still be pending when the next request is parsed, and
  // parsing consumes (and so moves) the connection buffer under it.
  void readMore() {
    if (cn_.readPending || cn_.closed) return;
    // After the end of stream no byte will come, and the socket does not report the end a
    // second time: a request still short of input can never complete.
    if (cn_.peerDone) {
      if (cn_.phase == Phase::kReading) close();
      return;
    }
    cn_.readPending = true;
    auto done = [self = shared_from_this()](error_code ec, std::size_t n) {
      self->enter([&] { self->onRead(ec, n); });
    };
    if (cn_.phase == Phase::kHandling || cn_.phase == Phase::kWriting) {
      if (buffer_.size() >= kReadAheadLimit) {
        cn_.readPending = false;
        return;
      }
      if (!readAhead_) readAhead_ = std::make_unique<char[]>(kSmallRead);
      cn_.readIntoBuffer = false;
      const std::size_t want = std::min(kSmallRead, kReadAheadLimit - buffer_.size());
      sock_.async_read_some(asio::buffer(readAhead_.get(), want), std::move(done));
      return;
    }
    std::size_t want = std::clamp(buffer_.size(), kSmallRead, kReadChunk);
    if (cn_.phase == Phase::kReading && parser_ && parser_->is_header_done()) want = kBodyReadChunk;
    cn_.readIntoBuffer = true;
    sock_.async_read_some(buffer_.prepare(want), std::move(done));
  }

  void onRead(error_code ec, std::size_t n) {
    cn_.readPending = false;
    if (cn_.closed) return;
    if (ec) {
      cn_.peerDone = true;
      switch (cn_.phase) {
        case Phase::kHandling:
          stop_.request_stop();  // the client has gone (or half-closed): cancel the request
          streamCv_.notify_all();
          return;
        case Phase::kWriting:
          // A detached answer has no end of its own to wait for: its client has gone.
          if (rq_.detached) close();
          return;  // the write finishes or fails on its own; the connection closes after it
        default:
          close();
          return;
      }
    }
    if (cn_.readIntoBuffer) {
      buffer_.commit(n);
    } else {
      auto dst = buffer_.prepare(n);
      std::memcpy(dst.data(), readAhead_.get(), n);
      buffer_.commit(n);
    }
    switch (cn_.phase) {
      case Phase::kReading:
        if (cn_.idleWait) {
          cn_.idleWait = false;
          setDeadline(Clock::now() + settings().readTimeout);
        }
        cn_.awaitingFirst = false;
        parse();
        return;
      case Phase::kHandling:
      case Phase::kWriting:
        // A detached answer's connection serves no later request: what comes is dropped.
        if (rq_.detached) buffer_.consume(buffer_.size());
        readMore();
        return;
      case Phase::kLinger:
        buffer_.consume(buffer_.size());
        readMore();
        return;
      case Phase::kClosed:
        return;
    }
  }

  void parse() {
    namespace bh = beast::http;
    for (;;) {
      if (buffer_.size() == 0) {
        readMore();
        return;
      }
      error_code ec;
      const bool inHead = !parser_->is_header_done();
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (inHead) rq_.headerBytes += used;
      if (ec == bh::error::need_more) {
        if (!parser_->is_header_done()) {
          if (rq_.headerBytes + buffer_.size() >= settings().headerLimit) {
            answerError(431, "431 Request Header Fields Too Large");
            return;
          }
        } else if (!rq_.headerChecked && !checkHeader()) {
          return;
        }
        readMore();
        return;
      }
      if (ec) {
        if (ec == bh::error::header_limit) {
          answerError(431, "431 Request Header Fields Too Large");
        } else if (ec == bh::error::body_limit) {
          overCap();
        } else {
          answerError(400, "400 Bad Request");
        }
        return;
      }
      if (parser_->is_header_done() && !rq_.headerChecked && !checkHeader()) return;
      if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (used == 0) {
        readMore();
        return;
      }
    }
  }

  // A body longer than the cap: when its first bytes hold a whole first JSON value, the request
  // is served from them as a shorter body would be (only the first value is ever read), and
  // the connection closes after the answer instead of reading the rest. A body whose first
  // value does not fit within the cap is refused.
  void overCap() {
    if (!json::firstValueComplete(req_.body)) {
      answerError(413, "413 Request Entity Too Large");
      return;
    }
    dispatch();
  }

  // The checks that need the whole head; false when the request was answered with an error.
  bool checkHeader() {
    rq_.headerChecked = true;
    rq_.headTime = Clock::now();
    if (rq_.headerBytes > settings().headerLimit) {
      answerError(431, "431 Request Header Fields Too Large");
      return false;
    }
    parser_->eager(true);
    if (auto refusal = checkHead(parser_->facts)) {
      answerError(refusal->status, refusal->text);
      return false;
    }
    if (wantsContinue(parser_->facts) && !parser_->is_done()) {
      rq_.continuePending = true;
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code wec, std::size_t) {
                          self->enter([&] { self->onContinueWritten(wec); });
                        });
    }
    return true;
  }

  void onContinueWritten(error_code ec) {
    rq_.continuePending = false;
    if (cn_.closed) return;
    if (ec) {
      close();
      return;
    }
    if (rq_.responseReady) {
      rq_.responseReady = false;
      startWrite();
    } else if (out_.streaming()) {
      pump();
    }
  }

  // ---- handling ------------------------------------------------------------------------------

  void dispatch() {
    const RequestParser& p = *parser_;
    rq_.version = p.facts.version;
    rq_.keepAliveRequested = p.keep_alive();
    // A body cut at the cap leaves the rest of it unread.
    rq_.closeAfter = p.overCap || mustCloseAfter(p.facts);
    parser_.reset();
    rq_.isHead = req_.method == "HEAD";
    clearDeadline();

    if (req_.target == "*") {
      // The server-wide OPTIONS request; any other method on "*" is refused.
      res_ = Response{};
      if (req_.method == "OPTIONS") {
        res_.status = 200;
      } else {
        res_.status = 400;
        rq_.closeAfter = true;
      }
      observeStart();
      writeResponse();
      return;
    }
    if (!splitTarget(req_.target, req_.path, req_.rawQuery)) {
      answerError(400, "400 Bad Request");
      return;
    }

    cn_.phase = Phase::kHandling;
    rq_.observed = settings_.observer != nullptr;  // the handler's thread tells the start
    rq_.handlerRunning = true;
    stop_ = std::stop_source();
    req_.ctx = Context(stop_.get_token());
    res_.attachSink(this);
    if (cn_.peerDone) {
      stop_.request_stop();
    } else {
      readMore();  // notices a client that goes away while the handler runs
    }
    cn_.handlerDue = true;
  }

  void onHandlerDone() {
    rq_.handlerRunning = false;
    if (cn_.closed) {
      observeEnd(false);
      return;
    }
    if (rq_.detached) {
      if (rq_.aborted || res_.abandoned() || cn_.peerDone) {
        close();
        return;
      }
      cn_.phase = Phase::kWriting;
      if (!res_.body.empty() && !rq_.isHead) {
        rq_.bodyBytes += res_.body.size();
        out_.queuePart(res_.body);
      }
      // A stream started while the server shuts down ends after what it was given.
      if (host_.shuttingDown()) rq_.endWanted = true;
      if (rq_.endWanted) out_.queueEnd({});
      pump();
      return;
    }
    if (out_.streaming()) {
      if (rq_.aborted || res_.abandoned()) {
        close();  // the body stays unfinished, so the client can't take it for a whole one
        return;
      }
      cn_.phase = Phase::kWriting;
      if (!rq_.isHead) rq_.bodyBytes += res_.body.size();
      out_.queueEnd(res_.body);
      pump();
      return;
    }
    if (rq_.aborted || res_.abandoned() || Clock::now() >= rq_.headTime + settings().writeTimeout) {
      close();  // no answer: the handler failed, or finished after the write deadline
      return;
    }
    writeResponse();
  }

  // ---- streamed answers ----------------------------------------------------------------------

  // Called by the handler, without the lock, with the next part of its answer.
  bool write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    if (cn_.closed || stop_.stop_requested()) return false;
    if (bytes.empty()) return true;
    if (rq_.isHead) {
      rq_.headCount += bytes.size();  // only the length is needed, for the Content-Length
      return true;
    }
    rq_.bodyBytes += bytes.size();
    if (!out_.streaming()) {
      // Chunked for HTTP/1.1, else ended by the close.
      const bool chunked = rq_.version >= 11;
      buildHead(chunked ? Framing::kChunked : Framing::kUntilClose, 0);
      out_.startStream(head_, chunked);
    }
    out_.queuePart(bytes);
    pump();
    if (!out_.backlogged() || cn_.closed) return !cn_.closed;
    // The client reads slower than the handler writes: wait for the part before this one to
    // go out, so at most two parts are held.
    BlockingRegion waiting;
    streamCv_.wait(lock,
                   [&] { return !out_.backlogged() || cn_.closed || stop_.stop_requested(); });
    return !cn_.closed && !stop_.stop_requested();
  }

  // ---- detached answers ----------------------------------------------------------------------

  std::shared_ptr<Outlet> detach(std::size_t queueLimit) override;

  // Ends a detached answer once (on the loop): at once when its handler has returned, else
  // after it.
  void endDetached() {
    if (cn_.closed || rq_.endWanted) return;
    rq_.endWanted = true;
    markShut();
    if (rq_.handlerRunning) return;  // onHandlerDone ends the body
    out_.queueEnd({});
    pump();
  }

  // A part written straight from the shared bytes when nothing waits before it: the socket's
  // own buffer holds it. Only what the socket does not take now is copied, to wait for it.
  void writeNow(std::string_view part) {
    std::array<char, 24> size{};
    std::array<asio::const_buffer, 3> bufs{asio::buffer(part), asio::const_buffer(),
                                           asio::const_buffer()};
    if (out_.chunked()) {
      auto [end, ec] = std::to_chars(size.data(), size.data() + size.size() - 2, part.size(), 16);
      (void)ec;
      *end++ = '\r';
      *end++ = '\n';
      bufs = {asio::buffer(size.data(), static_cast<std::size_t>(end - size.data())),
              asio::buffer(part), asio::buffer(kChunkEnd.data(), kChunkEnd.size())};
    }
    error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec) {
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      n = 0;
    }
    for (const asio::const_buffer& b : bufs) {
      if (n >= b.size()) {
        n -= b.size();
        continue;
      }
      out_.queueRaw(std::string_view(static_cast<const char*>(b.data()) + n, b.size() - n));
      n = 0;
    }
    if (!out_.drained()) pump();
  }

  // ---- writing -------------------------------------------------------------------------------

  // The server's own answer to a request it cannot serve; the connection closes after it.
  void answerError(int status, std::string_view text) {
    res_ = Response{};
    res_.status = status;
    if (!text.empty()) {
      res_.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res_.body.assign(text);
    }
    rq_.version = 11;
    rq_.isHead = false;
    rq_.keepAliveRequested = false;
    rq_.closeAfter = true;
    if (!rq_.headerChecked) rq_.headTime = Clock::now();
    parser_.reset();
    observeStart();
    writeResponse();
  }

  // The server answers the request itself: the observer hears of it here, under the lock.
  void observeStart() {
    if (!settings_.observer) return;
    rq_.observed = true;
    settings_.observer->requestStarted(req_, res_);
  }

  // Tells the observer how a started request ended, once.
  void observeEnd(bool completed) {
    if (!rq_.observed || rq_.reported) return;
    rq_.reported = true;
    RequestOutcome outcome;
    outcome.status = res_.status;
    outcome.bodyBytes = rq_.bodyBytes;
    outcome.duration = Clock::now() - rq_.headTime;
    outcome.completed = completed;
    settings_.observer->requestFinished(req_, res_, outcome);
  }

  void writeResponse() {
    cn_.phase = Phase::kWriting;
    setDeadline(rq_.headTime + settings().writeTimeout);
    buildHead(Framing::kLength, rq_.headCount + res_.body.size());
    const bool sendBody = bodyAllowed(res_.status) && !rq_.isHead;
    if (sendBody) rq_.bodyBytes = res_.body.size();
    out_.setWhole(head_, sendBody ? std::string_view(res_.body) : std::string_view());
    if (rq_.continuePending) {
      rq_.responseReady = true;
      return;
    }
    startWrite();
  }

  // The answer's head in head_; sets rq_.keepAlive.
  void buildHead(Framing framing, std::size_t contentLength) {
    head_.clear();
    rq_.keepAlive = appendHead(head_, res_, rq_.version, framing, contentLength,
                               rq_.keepAliveRequested && !rq_.closeAfter && !host_.shuttingDown());
  }
  void startWrite() { pump(); }
  // Writes what the socket takes now. When it takes no more, waits for it to become writable
  // (the write deadline then moves to the write time-out after this progress, so an answer is
  // never cut off while the client keeps reading). Sets cn_.writeDone once the whole answer is out.
  void pump() {
    if (rq_.writing || cn_.closed || rq_.continuePending) return;
    error_code ec;
    bool progress = false;
    for (;;) {
      const AnswerOutput::Buffers bufs = out_.pending();
      if (bufs[0].size() + bufs[1].size() == 0) {
        const AnswerOutput::Next next = out_.advance();
        if (out_.streaming()) streamCv_.notify_all();  // room for the handler's next part
        if (next == AnswerOutput::Next::kMore) continue;
        if (next == AnswerOutput::Next::kIdle) {
          clearDeadline();  // nothing to write until the handler sends more
        } else {
          cn_.writeDone = true;
        }
        return;
      }
      const std::size_t n = sock_.write_some(bufs, ec);
      if (ec) break;
      progress = true;
      out_.consumed(n);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      return;
    }
    if (progress || deadline_ == Clock::time_point::max()) {
      setDeadline(Clock::now() + settings().writeTimeout);
    }
    rq_.unsentAtWait = unsentInKernel();
    rq_.writing = true;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code wec) {
      self->enter([&] { self->onWritable(wec); });
    });
  }

  void onWritable(error_code ec) {
    rq_.writing = false;
    if (cn_.closed) return;
    if (ec) {
      close();
      return;
    }
    pump();
  }

  void onWritten() {
    if (cn_.closed) return;
    observeEnd(true);
    recycle();
    if (!rq_.keepAlive) {
      lingerClose();
      return;
    }
    beginRequest(false);
  }

  // Empties the request and answer for the next request on this connection, keeping the
  // capacity of small buffers so a kept-alive connection allocates less per request.
  void recycle() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.rawQuery.clear();
    req_.headers.clear();
    req_.params.clear();
    req_.pattern = {};
    req_.ctx = Context();
    if (req_.body.capacity() > kReadAheadLimit) {
      std::string().swap(req_.body);
    } else {
      req_.body.clear();
    }
    res_ = Response{};
    out_.reset();
  }

  // ---- closing -------------------------------------------------------------------------------

  void lingerClose() {
    cn_.phase = Phase::kLinger;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || cn_.peerDone) {
      close();
      return;
    }
    setDeadline(Clock::now() + kLingerTime);
    readMore();
  }

  void close() {
    if (cn_.closed) return;
    // While the handler runs, the request is its own; onHandlerDone tells the end then.
    if (!rq_.handlerRunning) observeEnd(false);
    cn_.closed = true;
    cn_.phase = Phase::kClosed;
    markShut();
    if (closeHook_) {
      asio::post(sock_.get_executor(), std::move(closeHook_));
      closeHook_ = nullptr;
    }
    error_code ec;
    sock_.close(ec);
    timer_.cancel();
    stop_.request_stop();
    streamCv_.notify_all();
    host_.sessionEnded(this);
  }

  // ---- time-outs -----------------------------------------------------------------------------
  // One timer per connection. Moving the deadline later only records it; the timer re-arms
  // itself when it fires early, so a busy kept-alive connection rarely touches the timer queue.

  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (timerArmed_ && timerExpiry_ <= d) return;
    arm(d);
  }

  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void arm(Clock::time_point at) {
    timerArmed_ = true;
    timerExpiry_ = at;
    const std::uint64_t gen = ++timerGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      self->enter([&] { self->onTimer(ec, gen); });
    });
  }

  // Bytes written to the socket that the peer has not yet acknowledged, or -1 when unknown.
  int unsentInKernel() {
    int n = 0;
    return ::ioctl(sock_.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
  }

  void onTimer(error_code ec, std::uint64_t gen) {
    if (gen != timerGen_ || cn_.closed) return;
    timerArmed_ = false;
    if (ec) return;
    if (rq_.writing && deadline_ <= Clock::now()) {
      // The socket's buffer may hold more than the client reads in one write time-out: while
      // it keeps draining, the client is reading and the answer goes on.
      const int unsent = unsentInKernel();
      if (unsent >= 0 && unsent < rq_.unsentAtWait) {
        rq_.unsentAtWait = unsent;
        setDeadline(Clock::now() + settings().writeTimeout);
        return;
      }
    }
    if (deadline_ <= Clock::now()) {
      close();  // read, write or idle time-out: the connection is dropped without an answer
      return;
    }
    if (deadline_ != Clock::time_point::max()) arm(deadline_);
  }

  // What lives as long as the connection.
  struct ConnectionState {
    Phase phase = Phase::kReading;
    bool readPending = false;
    bool readIntoBuffer = true;  // the pending read targets buffer_ (else readAhead_)
    bool peerDone = false;       // end of stream or an error was read
    bool closed = false;
    bool awaitingFirst = false;  // no byte of the current request has arrived yet
    bool idleWait = false;       // the deadline is the idle time-out until the first byte
    bool handlerDue = false;     // a request is complete and its handler is to run
    bool writeDone = false;      // the answer went out whole; onWritten is to run
  };

  // What one request and its answer use; reset as a whole before the next request.
  struct RequestState {
    std::size_t headerBytes = 0;  // head bytes consumed by the parser so far
    bool headerChecked = false;
    Clock::time_point headTime{};
    bool continuePending = false;
    bool responseReady = false;  // the answer waits for "100 Continue" to be written
    int version = 11;
    bool keepAliveRequested = false;
    bool closeAfter = false;
    bool keepAlive = false;
    bool isHead = false;
    bool aborted = false;         // set by the handler's thread, read after it takes the lock again
    bool writing = false;         // waiting for the socket to take more of the answer
    int unsentAtWait = -1;        // unsentInKernel() when the wait began or last moved on
    std::size_t headCount = 0;    // HEAD: the length of the parts a streaming handler wrote
    bool handlerRunning = false;  // from dispatch until onHandlerDone
    bool observed = false;        // the observer was told of the start (or will be)
    bool reported = false;        // and of the end
    std::uint64_t bodyBytes = 0;  // body bytes handed to the connection
    bool detached = false;        // the answer goes on through an outlet after its handler
    bool endWanted = false;       // the detached answer is to end (or has ended)
    std::size_t queueLimit = 0;   // queued bytes past which a detached answer's client is dropped
  };

  SessionHost& host_;
  const ServerSettings& settings_;
  const Router& router_;
  IoLoops& loops_;
  Loop& loop_;
  std::mutex mu_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::unique_ptr<char[]> readAhead_;
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  std::stop_source stop_{std::nostopstate};
  std::string head_;
  AnswerOutput out_;
  std::condition_variable streamCv_;  // out_ no longer backlogged, or the connection ended
  ConnectionState cn_;
  RequestState rq_;
  std::function<void()> closeHook_;  // a detached answer's outlet's, run once the connection ends

  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_{};
  bool timerArmed_ = false;
  std::uint64_t timerGen_ = 0;
};

// Called by the handler, without the lock.
std::shared_ptr<Outlet> Connection::detach(std::size_t queueLimit) {
  std::unique_lock lock(mu_);
  if (cn_.closed || stop_.stop_requested() || out_.streaming()) return nullptr;
  rq_.detached = true;
  rq_.queueLimit = queueLimit;
  rq_.closeAfter = true;
  const bool chunked = rq_.version >= 11;
  buildHead(chunked ? Framing::kChunked : Framing::kUntilClose, 0);
  // HEAD: the same head, and nothing after it (no chunk, not even the last).
  out_.startStream(head_, chunked && !rq_.isHead);
  if (rq_.isHead) {
    rq_.endWanted = true;
    markShut();
  }
  const int sendBuffer = kDetachedSendBuffer;
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // What the request needed is given back: the connection may now stay open for long.
  std::string().swap(req_.body);
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  pump();
  return std::make_shared<DetachedOutlet>(weak_from_this(), LoopDeliveries::of(loop_));
}

}  // namespace

std::shared_ptr<Session> makeSession(SessionHost& host, Loop& loop, tcp::socket socket) {
  return std::make_shared<Connection>(host, loop, std::move(socket));
}

}  // namespace vantrel::http
