// ThreadSanitizer does not model the fences Asio puts around handler calls (and g++ refuses to
// build them with -fsanitize=thread); the scheduler's locks already order handler memory.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#endif

#include "http/server.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "core/blocking.hpp"
#include "http/worker_pool.hpp"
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
constexpr std::chrono::seconds kWorkerIdleExit{10};
constexpr std::chrono::milliseconds kLoopIdleExit{1000};
constexpr std::chrono::microseconds kSpinTime{50};
constexpr std::chrono::milliseconds kMonitorTick{10};
constexpr int kStallTicks = 5;
constexpr int kMonitorQuietTicks = 100;
constexpr std::chrono::seconds kAbandonGrace{2};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// True when the comma-separated list `value` holds `token` (ASCII case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// The "Date" value for the current second, formatted once per second and thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {text, length};
}

// Splits the request target into the (still encoded) path and the raw query. Returns false for
// a target that is neither a path nor an absolute URL.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = rest.substr(0, colon);
    auto schemeChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    };
    if (!std::all_of(scheme.begin(), scheme.end(), schemeChar)) return false;
    rest.remove_prefix(colon + 3);
    auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  auto q = rest.find('?');
  path.assign(rest.substr(0, q));
  if (q == std::string_view::npos) {
    rawQuery.clear();
  } else {
    rawQuery.assign(rest.substr(q + 1));
  }
  return true;
}

}  // namespace

namespace detail {

// A request parser that fills our Request directly, without Beast's field container.
class RequestParser : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version = 11;
  int hostCount = 0;
  bool hasExpect = false;
  std::string expect;  // the first Expect value
  int transferEncodingCount = 0;
  bool transferEncodingChunkedOnly = true;  // every Transfer-Encoding value is "chunked"
  // The body went past the cap: `req_.body` holds its first `cap` bytes and parsing stopped
  // with body_limit.
  bool overCap = false;
  std::size_t cap = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int v, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = beast::http::error::bad_version;
  }
  void on_field_impl(beast::http::field f, beast::string_view nameText,
                     beast::string_view valueText, error_code&) override {
    const std::string_view name(nameText.data(), nameText.size());
    const std::string_view value(valueText.data(), valueText.size());
    using beast::http::field;
    if (f == field::host) {
      ++hostCount;
    } else if (f == field::expect) {
      if (!hasExpect) expect.assign(value);
      hasExpect = true;
    } else if (f == field::transfer_encoding) {
      ++transferEncodingCount;
      if (!equalsIgnoreCase(value, "chunked")) transferEncodingChunkedOnly = false;
    }
    req_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A claimed length is not trusted for more than a modest reservation.
    if (length)
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  // Keeps body bytes up to the cap; past it, keeps what fits and stops the parser.
  std::size_t take(beast::string_view body, error_code& ec) {
    const std::size_t room = cap - std::min(cap, req_.body.size());
    if (body.size() > room) {
      req_.body.append(body.data(), room);
      overCap = true;
      ec = beast::http::error::body_limit;
      return room;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

class Session;

}  // namespace detail

using detail::RequestParser;
using detail::Session;

namespace detail {

// One I/O loop: an io_context with its own epoll set and, normally, one thread. Its
// connections' reads, writes and handlers all run on that thread, so an answer needs no hand-off
// between threads. A handler that waits (inside a BlockingRegion, as the store's waits are)
// first makes sure its loop has another thread free, adding one when none is, so the loop's
// other connections are served meanwhile. For waits nobody marked, the monitor gives a loop
// another thread when all of its threads have sat in handlers without one finishing for a while.
struct Loop {
  Loop() : work(asio::make_work_guard(ioc)), reactorHolder(ioc) {}

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Makes the loop's epoll set and its descriptors now, at start-up: made lazily, they would be
  // made by the first connection given to the loop and could fail when descriptors run out.
  asio::steady_timer reactorHolder;
  std::atomic<int> threads{0};                 // threads running this loop
  std::atomic<int> inHandler{0};               // of them, those running a handler
  std::atomic<int> blocked{0};                 // of those, the ones waiting in a blocking region
  std::atomic<std::uint64_t> handlersDone{0};  // progress, read by the monitor
  std::uint64_t seenDone = 0;                  // the monitor's last reading
  int stalledTicks = 0;                        // the monitor's count of ticks without progress
};

}  // namespace detail

using detail::Loop;

struct Server::Impl {
  Impl(ServerSettings s, const Router& r);

  void doAccept();
  void retryAccept();
  void onAccept(error_code ec, Loop& loop, tcp::socket socket);
  void deregister(Session* s);
  bool shuttingDown() const { return stopping.load(std::memory_order_acquire); }

  void startLoops();
  void addThread(Loop& loop, bool extra);
  void runLoop(Loop& loop, bool extra);
  void beginHandler(Loop& loop) {
    loop.inHandler.fetch_add(1, std::memory_order_acq_rel);
    if (monitorAsleep.load(std::memory_order_relaxed)) wakeMonitor();
  }
  void enterBlocking(Loop& loop) {
    const int blocked = loop.blocked.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (blocked >= loop.threads.load(std::memory_order_acquire) && !loop.ioc.stopped()) {
      addThread(loop, true);
    }
  }
  void leaveBlocking(Loop& loop) { loop.blocked.fetch_sub(1, std::memory_order_acq_rel); }
  void endHandler(Loop& loop) {
    loop.handlersDone.fetch_add(1, std::memory_order_relaxed);
    loop.inHandler.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool retireThread(Loop& loop);  // for an extra thread: true when it has given up its place
  void stopLoops();
  void waitLoopsIdle();
  void monitor();
  void wakeMonitor();
  void stopMonitor();

  const ServerSettings settings;
  const Router& router;

  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool listening = false;
  bool servingDone = false;
  bool shutdownCalled = false;
  std::atomic<bool> stopping{false};
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<int> localPort{0};

  std::atomic<int> liveThreads{0};  // loop threads that have not ended
  std::mutex loopMu;
  std::condition_variable loopLeft;

  std::mutex monitorMu;
  std::condition_variable monitorWake;
  bool monitorStop = false;                // guarded by monitorMu
  std::atomic<bool> monitorAsleep{false};  // no handler ran for a while: the monitor waits long
  std::thread monitorThread;

  WorkerPool pool;

  // Declared after everything the sessions use, so they are destroyed (with the sessions their
  // pending operations own) first.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;  // used on the acceptor's strand only
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
};

namespace detail {

// The session's state is guarded by its mutex, taken by every completion handler; the request
// handler runs without it, on the thread that read the request, while the session keeps
// watching the socket. A handler that streams its answer (Response::flush) hands each part to
// write(), which queues it and waits while the client is slow; the loop writes it out.
class Session final : public std::enable_shared_from_this<Session>, private BodySink {
 public:
  Session(Server::Impl& srv, Loop& loop, tcp::socket socket)
      : srv_(srv), loop_(loop), sock_(std::move(socket)), timer_(sock_.get_executor()) {
    // Answers are written straight from the thread that made them; only a rest that does not
    // fit the socket's buffer waits for an asynchronous write.
    error_code ec;
    sock_.non_blocking(true, ec);
  }

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  void start() {
    enter([this] { beginRequest(true); });
  }

  // A session waiting for a request it has not seen a byte of is closed; a busy one closes
  // after its current answer (writeResponse reads the flag).
  void onShutdown() {
    enter([this] {
      if (phase_ == Phase::kReading && awaitingFirst_ && isIdle()) close();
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
      if (writeDone_) {
        writeDone_ = false;
        onWritten();
      } else if (handlerDue_) {
        handlerDue_ = false;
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
    srv_.beginHandler(loop_);
    try {
      srv_.router.serve(res_, req_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req_.method.c_str(),
                   req_.target.c_str(), e.what());
      aborted_ = true;
    } catch (...) {
      std::fprintf(stderr, "http: handler for %s %s failed\n", req_.method.c_str(),
                   req_.target.c_str());
      aborted_ = true;
    }
    stop_.request_stop();
    srv_.endHandler(loop_);
  }

  enum class Phase { kReading, kHandling, kWriting, kLinger, kClosed };

  const ServerSettings& settings() const { return srv_.settings; }

  // No byte of a next request has arrived, neither in our buffer nor in the socket's.
  bool isIdle() {
    error_code ec;
    return buffer_.size() == 0 && sock_.available(ec) == 0;
  }

  // ---- reading -------------------------------------------------------------------------------

  void beginRequest(bool fresh) {
    phase_ = Phase::kReading;
    parser_.emplace(req_);
    // Not eager until the head is complete, so the bytes of the head can be counted exactly
    // (the parser stops right after it); the parser's own limit only sees unconsumed input.
    parser_->eager(false);
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(settings().headerLimit, UINT32_MAX)));
    // The body cap is the parser's own (see RequestParser::take), so that a body past it still
    // leaves its first bytes to look at.
    parser_->body_limit(boost::none);
    parser_->cap = settings().bodyLimit;
    headerBytes_ = 0;
    headerChecked_ = false;
    if (buffer_.size() > 0) {
      awaitingFirst_ = false;
      idleWait_ = false;
      setDeadline(Clock::now() + settings().readTimeout);
      parse();
      return;
    }
    if (peerDone_ || (srv_.shuttingDown() && isIdle())) {
      close();
      return;
    }
    // What a large request left behind is given back before a possibly long idle wait (any
    // pending read targets the read-ahead chunk here).
    if (buffer_.capacity() > 2 * kSmallRead && !(readPending_ && readIntoBuffer_)) {
      buffer_.shrink_to_fit();
    }
    awaitingFirst_ = true;
    // A new connection gets the read time-out from the start; a kept-alive one waits up to the
    // idle time-out for the first byte of its next request.
    idleWait_ = !fresh;
    setDeadline(Clock::now() + (fresh ? settings().readTimeout : settings().idleTimeout));
    readMore();
  }

  // Reads more input. While a request is being handled or answered, input goes to a separate
  // read-ahead chunk first: the read may still be pending when the next request is parsed, and
  // parsing consumes (and so moves) the connection buffer under it.
  void readMore() {
    if (readPending_ || closed_) return;
    // After the end of stream no byte will come, and the socket does not report the end a
    // second time: a request still short of input can never complete.
    if (peerDone_) {
      if (phase_ == Phase::kReading) close();
      return;
    }
    readPending_ = true;
    auto done = [self = shared_from_this()](error_code ec, std::size_t n) {
      self->enter([&] { self->onRead(ec, n); });
    };
    if (phase_ == Phase::kHandling || phase_ == Phase::kWriting) {
      if (buffer_.size() >= kReadAheadLimit) {
        readPending_ = false;
        return;
      }
      if (!readAhead_) readAhead_ = std::make_unique<char[]>(kSmallRead);
      readIntoBuffer_ = false;
      const std::size_t want = std::min(kSmallRead, kReadAheadLimit - buffer_.size());
      sock_.async_read_some(asio::buffer(readAhead_.get(), want), std::move(done));
      return;
    }
    std::size_t want = std::clamp(buffer_.size(), kSmallRead, kReadChunk);
    if (phase_ == Phase::kReading && parser_ && parser_->is_header_done()) want = kBodyReadChunk;
    readIntoBuffer_ = true;
    sock_.async_read_some(buffer_.prepare(want), std::move(done));
  }

  void onRead(error_code ec, std::size_t n) {
    readPending_ = false;
    if (closed_) return;
    if (ec) {
      peerDone_ = true;
      switch (phase_) {
        case Phase::kHandling:
          stop_.request_stop();  // the client has gone (or half-closed): cancel the request
          streamCv_.notify_all();
          return;
        case Phase::kWriting:
          return;  // the write finishes or fails on its own; the connection closes after it
        default:
          close();
          return;
      }
    }
    if (readIntoBuffer_) {
      buffer_.commit(n);
    } else {
      auto dst = buffer_.prepare(n);
      std::memcpy(dst.data(), readAhead_.get(), n);
      buffer_.commit(n);
    }
    switch (phase_) {
      case Phase::kReading:
        if (idleWait_) {
          idleWait_ = false;
          setDeadline(Clock::now() + settings().readTimeout);
        }
        awaitingFirst_ = false;
        parse();
        return;
      case Phase::kHandling:
      case Phase::kWriting:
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
      if (inHead) headerBytes_ += used;
      if (ec == bh::error::need_more) {
        if (!parser_->is_header_done()) {
          if (headerBytes_ + buffer_.size() >= settings().headerLimit) {
            answerError(431, "431 Request Header Fields Too Large");
            return;
          }
        } else if (!headerChecked_ && !checkHeader()) {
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
      if (parser_->is_header_done() && !headerChecked_ && !checkHeader()) return;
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
    headerChecked_ = true;
    headTime_ = Clock::now();
    if (headerBytes_ > settings().headerLimit) {
      answerError(431, "431 Request Header Fields Too Large");
      return false;
    }
    parser_->eager(true);
    const RequestParser& p = *parser_;
    if (p.version >= 11 && p.hostCount == 0) {
      answerError(400, "400 Bad Request: missing required Host header");
      return false;
    }
    if (p.hostCount > 1) {
      answerError(400, "400 Bad Request: too many Host headers");
      return false;
    }
    if (p.transferEncodingCount > 0 &&
        (p.transferEncodingCount > 1 || !p.transferEncodingChunkedOnly)) {
      answerError(501, "Unsupported transfer encoding");
      return false;
    }
    if (p.hasExpect) {
      if (!hasToken(p.expect, "100-continue")) {
        answerError(417, "");
        return false;
      }
      if (p.version >= 11 && !p.is_done()) {
        continuePending_ = true;
        asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code wec, std::size_t) {
                            self->enter([&] { self->onContinueWritten(wec); });
                          });
      }
    }
    return true;
  }

  void onContinueWritten(error_code ec) {
    continuePending_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    if (responseReady_) {
      responseReady_ = false;
      startWrite();
    } else if (streaming_) {
      pump();
    }
  }

  // ---- handling ------------------------------------------------------------------------------

  void dispatch() {
    const RequestParser& p = *parser_;
    version_ = p.version;
    keepAliveRequested_ = p.keep_alive();
    // A body cut at the cap leaves the rest of it unread; an HTTP/1.0 request with
    // Transfer-Encoding can't be trusted to be framed the same way by every front end.
    closeAfter_ = p.overCap || (p.version < 11 && p.transferEncodingCount > 0);
    parser_.reset();
    isHead_ = req_.method == "HEAD";
    clearDeadline();

    if (req_.target == "*") {
      // The server-wide OPTIONS request; any other method on "*" is refused.
      res_ = Response{};
      if (req_.method == "OPTIONS") {
        res_.status = 200;
      } else {
        res_.status = 400;
        closeAfter_ = true;
      }
      writeResponse();
      return;
    }
    if (!splitTarget(req_.target, req_.path, req_.rawQuery)) {
      answerError(400, "400 Bad Request");
      return;
    }

    phase_ = Phase::kHandling;
    stop_ = std::stop_source();
    req_.ctx = Context(stop_.get_token());
    res_.attachSink(this);
    if (peerDone_) {
      stop_.request_stop();
    } else {
      readMore();  // notices a client that goes away while the handler runs
    }
    handlerDue_ = true;
  }

  void onHandlerDone() {
    if (closed_) return;
    if (streaming_) {
      if (aborted_ || res_.abandoned()) {
        close();  // the body stays unfinished, so the client can't take it for a whole one
        return;
      }
      phase_ = Phase::kWriting;
      appendPart(res_.body);
      if (chunked_) queued_.append("0\r\n\r\n");
      streamEnded_ = true;
      pump();
      return;
    }
    if (aborted_ || res_.abandoned() || Clock::now() >= headTime_ + settings().writeTimeout) {
      close();  // no answer: the handler failed, or finished after the write deadline
      return;
    }
    writeResponse();
  }

  // ---- streamed answers ----------------------------------------------------------------------

  // Called by the handler, without the lock, with the next part of its answer.
  bool write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    if (closed_ || stop_.stop_requested()) return false;
    if (bytes.empty()) return true;
    if (isHead_) {
      headCount_ += bytes.size();  // only the length is needed, for the Content-Length
      return true;
    }
    if (!streaming_) startStream();
    appendPart(bytes);
    pump();
    if (queued_.empty() || closed_) return !closed_;
    // The client reads slower than the handler writes: wait for the part before this one to
    // go out, so at most two parts are held.
    BlockingRegion waiting;
    streamCv_.wait(lock, [&] { return queued_.empty() || closed_ || stop_.stop_requested(); });
    return !closed_ && !stop_.stop_requested();
  }

  // Queues the head of a streamed answer: chunked for HTTP/1.1, else ended by the close.
  void startStream() {
    streaming_ = true;
    chunked_ = version_ >= 11;
    buildHead(chunked_ ? Framing::kChunked : Framing::kUntilClose, 0);
    queued_.append(head_);
  }

  void appendPart(std::string_view bytes) {
    if (bytes.empty()) return;  // an empty chunk would end the body
    if (chunked_) {
      char size[20];
      auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
      (void)ec;
      queued_.append(size, end).append("\r\n").append(bytes).append("\r\n");
    } else {
      queued_.append(bytes);
    }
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
    version_ = 11;
    isHead_ = false;
    keepAliveRequested_ = false;
    closeAfter_ = true;
    if (!headerChecked_) headTime_ = Clock::now();
    parser_.reset();
    writeResponse();
  }

  void writeResponse() {
    phase_ = Phase::kWriting;
    setDeadline(headTime_ + settings().writeTimeout);
    buildHead(Framing::kLength, headCount_ + res_.body.size());
    sendBody_ = bodyAllowed(res_.status) && !isHead_ && !res_.body.empty();

    if (continuePending_) {
      responseReady_ = true;
      return;
    }
    startWrite();
  }

  enum class Framing { kLength, kChunked, kUntilClose };

  // The answer's head in head_; sets keepAlive_.
  void buildHead(Framing framing, std::size_t contentLength) {
    int status = res_.status;
    if (status < 100 || status > 999) status = 500;
    head_.clear();
    head_.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char digits[4];
    std::to_chars(digits, digits + 3, status);
    head_.append(digits, 3);
    head_.push_back(' ');
    if (auto reason = reasonPhrase(status); !reason.empty()) {
      head_.append(reason);
    } else {
      head_.append("status code ").append(digits, 3);
    }
    head_.append("\r\n");

    bool handlerClose = false;
    bool hasDate = false;
    for (const auto& [name, value] : res_.headers) {
      if (!isToken(name)) continue;
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
        continue;  // the framing is the server's
      }
      if (equalsIgnoreCase(name, "Connection")) {
        handlerClose = handlerClose || hasToken(value, "close");
        continue;
      }
      if (equalsIgnoreCase(name, "Date")) hasDate = true;
      head_.append(name).append(": ");
      const std::size_t at = head_.size();
      head_.append(value);
      // A line break inside a value would end the header early.
      std::replace_if(
          head_.begin() + static_cast<std::ptrdiff_t>(at), head_.end(),
          [](char c) { return c == '\r' || c == '\n'; }, ' ');
      head_.append("\r\n");
    }
    if (!hasDate) head_.append("Date: ").append(httpDate()).append("\r\n");
    if (bodyAllowed(status)) {
      if (framing == Framing::kLength) {
        char len[24];
        auto [end, ec] = std::to_chars(len, len + sizeof len, contentLength);
        (void)ec;
        head_.append("Content-Length: ").append(len, end).append("\r\n");
      } else if (framing == Framing::kChunked) {
        head_.append("Transfer-Encoding: chunked\r\n");
      }
    }
    keepAlive_ = keepAliveRequested_ && !closeAfter_ && !handlerClose && !srv_.shuttingDown() &&
                 framing != Framing::kUntilClose;
    if (!keepAlive_ && version_ >= 11) head_.append("Connection: close\r\n");
    if (keepAlive_ && version_ == 10) head_.append("Connection: keep-alive\r\n");
    head_.append("\r\n");
  }

  void startWrite() {
    sent_ = 0;
    pump();
  }

  // Writes what the socket takes now. When it takes no more, waits for it to become writable
  // (the write deadline then moves to the write time-out after this progress, so an answer is
  // never cut off while the client keeps reading). Sets writeDone_ once the whole answer is out.
  void pump() {
    if (writing_ || closed_ || continuePending_) return;
    error_code ec;
    bool progress = false;
    for (;;) {
      const std::array<asio::const_buffer, 2> bufs = pending();
      if (bufs[0].size() + bufs[1].size() == 0) {
        if (nextPart()) continue;
        return;
      }
      const std::size_t n = sock_.write_some(bufs, ec);
      if (ec) break;
      progress = true;
      if (streaming_) {
        sendPos_ += n;
      } else {
        sent_ += n;
      }
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      return;
    }
    if (progress || deadline_ == Clock::time_point::max()) {
      setDeadline(Clock::now() + settings().writeTimeout);
    }
    unsentAtWait_ = unsentInKernel();
    writing_ = true;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code wec) {
      self->enter([&] { self->onWritable(wec); });
    });
  }

  // What is left to write of the current output.
  std::array<asio::const_buffer, 2> pending() const {
    if (streaming_) {
      return {asio::buffer(sending_.data() + sendPos_, sending_.size() - sendPos_),
              asio::const_buffer()};
    }
    return unsent(sent_);
  }

  // The current output is written: takes the next queued part of a streamed answer (true), or
  // notes the end of the answer (false).
  bool nextPart() {
    if (streaming_) {
      sending_.clear();
      sendPos_ = 0;
      if (!queued_.empty()) {
        sending_.swap(queued_);
        streamCv_.notify_all();
        return true;
      }
      if (!streamEnded_) {
        clearDeadline();  // nothing to write until the handler sends more
        return false;
      }
    }
    writeDone_ = true;
    return false;
  }

  void onWritable(error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    pump();
  }

  // The part of the answer after its first `sent` bytes.
  std::array<asio::const_buffer, 2> unsent(std::size_t sent) const {
    const std::string_view body = sendBody_ ? std::string_view(res_.body) : std::string_view();
    if (sent < head_.size()) {
      return {asio::buffer(head_.data() + sent, head_.size() - sent), asio::buffer(body)};
    }
    sent -= head_.size();
    return {asio::buffer(body.data() + sent, body.size() - sent), asio::const_buffer()};
  }

  void onWritten() {
    if (closed_) return;
    recycle();
    if (!keepAlive_) {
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
    req_.ctx = Context();
    if (req_.body.capacity() > kReadAheadLimit) {
      std::string().swap(req_.body);
    } else {
      req_.body.clear();
    }
    res_ = Response{};
    headCount_ = 0;
    if (streaming_) {
      streaming_ = false;
      streamEnded_ = false;
      chunked_ = false;
      std::string().swap(sending_);
      std::string().swap(queued_);
      sendPos_ = 0;
    }
  }

  // ---- closing -------------------------------------------------------------------------------

  void lingerClose() {
    phase_ = Phase::kLinger;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || peerDone_) {
      close();
      return;
    }
    setDeadline(Clock::now() + kLingerTime);
    readMore();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    error_code ec;
    sock_.close(ec);
    timer_.cancel();
    stop_.request_stop();
    streamCv_.notify_all();
    srv_.deregister(this);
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
    if (gen != timerGen_ || closed_) return;
    timerArmed_ = false;
    if (ec) return;
    if (writing_ && deadline_ <= Clock::now()) {
      // The socket's buffer may hold more than the client reads in one write time-out: while
      // it keeps draining, the client is reading and the answer goes on.
      const int unsent = unsentInKernel();
      if (unsent >= 0 && unsent < unsentAtWait_) {
        unsentAtWait_ = unsent;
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

  Server::Impl& srv_;
  Loop& loop_;
  std::mutex mu_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::unique_ptr<char[]> readAhead_;
  bool readIntoBuffer_ = true;  // the pending read targets buffer_ (else readAhead_)
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  std::stop_source stop_{std::nostopstate};
  std::string head_;

  Phase phase_ = Phase::kReading;
  bool readPending_ = false;
  bool peerDone_ = false;  // end of stream or an error was read
  bool closed_ = false;
  bool awaitingFirst_ = false;  // no byte of the current request has arrived yet
  bool idleWait_ = false;       // the deadline is the idle time-out until the first byte
  bool headerChecked_ = false;
  bool continuePending_ = false;
  bool responseReady_ = false;  // the answer waits for "100 Continue" to be written
  bool keepAliveRequested_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool sendBody_ = false;
  bool aborted_ = false;     // set by the handler's thread, read after it takes the lock again
  bool handlerDue_ = false;  // a request is complete and its handler is to run
  bool writeDone_ = false;   // the answer went out whole; onWritten is to run
  bool writing_ = false;     // waiting for the socket to take more of the answer
  int unsentAtWait_ = -1;    // unsentInKernel() when the wait began or last moved on
  std::size_t sent_ = 0;     // bytes of head_ and the body written
  // A streamed answer: the head went out with its first part, which the handler handed to
  // write(). sending_ is being written (from sendPos_), queued_ waits behind it.
  bool streaming_ = false;
  bool streamEnded_ = false;  // the last part is queued
  bool chunked_ = false;      // parts are framed as chunks (else the close ends the body)
  std::string sending_;
  std::size_t sendPos_ = 0;
  std::string queued_;
  std::condition_variable streamCv_;  // queued_ emptied, or the connection ended
  std::size_t headCount_ = 0;         // HEAD: the length of the parts the handler wrote
  int version_ = 11;
  std::size_t headerBytes_ = 0;  // head bytes consumed by the parser so far
  Clock::time_point headTime_{};

  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_{};
  bool timerArmed_ = false;
  std::uint64_t timerGen_ = 0;
};

}  // namespace detail

namespace {

// The port number in `text`, read the way the usual network libraries read a service that is
// a number: an optional sign, decimal digits. Non-numeric texts are service names, which this
// server does not look up.
Result<int> parsePort(const std::string& text) {
  auto addrError = [&](std::string_view what) {
    return fail("listen tcp: address " + text + ": " + std::string(what));
  };
  if (text.find(':') != std::string::npos) {
    return fail("listen tcp: address :" + text + ": too many colons in address");
  }
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("listen tcp: lookup tcp/" + text + ": unknown port");
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30);
  }
  if (negative && value != 0) return addrError("invalid port");
  if (value > 65535) return addrError("invalid port");
  return static_cast<int>(value);
}

std::string syscallError(std::string_view port, std::string_view call, const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  std::string out = "listen tcp :";
  out.append(port).append(": ").append(call).append(": ").append(text);
  return out;
}

// The CPUs this process may run on (fewer than the machine's when it is pinned).
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One loop per usable CPU: each has its own thread and epoll set, so loops do not contend.
std::size_t loopCount() {
  return std::max<std::size_t>(2, usableCpus());
}

std::vector<std::unique_ptr<Loop>> makeLoops(std::size_t n) {
  std::vector<std::unique_ptr<Loop>> loops;
  loops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

// Servers whose handlers were still running when they were destroyed. Their state stays
// alive (and reachable) until the process ends, so those handlers never touch freed memory.
std::mutex abandonedMu;
std::vector<std::unique_ptr<Server::Impl>>* abandoned = nullptr;

}  // namespace

Server::Impl::Impl(ServerSettings s, const Router& r)
    : settings(s),
      router(r),
      pool(std::max<std::size_t>(2, usableCpus()), kWorkerIdleExit),
      loops(makeLoops(s.loops > 0 ? s.loops : loopCount())),
      acceptor(asio::make_strand(loops.front()->ioc)),
      acceptRetry(acceptor.get_executor()) {}

void Server::Impl::doAccept() {
  // New connections go to the loops in turn.
  Loop& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  try {
    acceptor.async_accept(loop.ioc.get_executor(),
                          [this, &loop](error_code ec, tcp::socket socket) {
                            onAccept(ec, loop, std::move(socket));
                          });
  } catch (const std::exception& e) {
    // Starting the accept can fail for want of resources; accepting must not end for it.
    std::fprintf(stderr, "http: accept: %s\n", e.what());
    retryAccept();
  }
}

void Server::Impl::retryAccept() {
  acceptBackoff = acceptBackoff.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
  acceptRetry.expires_after(acceptBackoff);
  acceptRetry.async_wait([this](error_code wec) {
    if (!wec && acceptor.is_open()) doAccept();
  });
}

void Server::Impl::onAccept(error_code ec, Loop& loop, tcp::socket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or a similar passing failure: wait a little and accept again.
    retryAccept();
    std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                 static_cast<long long>(acceptBackoff.count()));
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(*this, loop, std::move(socket));
  {
    std::lock_guard lock(mu);
    if (stopping.load()) return;  // the session's socket closes with it
    sessions.emplace(session.get(), session);
  }
  // Started on its own loop, where all its work runs from here on.
  asio::post(session->executor(), [session] { session->start(); });
  doAccept();
}

void Server::Impl::startLoops() {
  for (auto& loop : loops) addThread(*loop, false);
  {
    std::lock_guard lock(monitorMu);
    monitorStop = false;
  }
  monitorThread = std::thread([this] { monitor(); });
}

void Server::Impl::addThread(Loop& loop, bool extra) {
  loop.threads.fetch_add(1, std::memory_order_acq_rel);
  liveThreads.fetch_add(1, std::memory_order_acq_rel);
  pool.submit([this, &loop, extra] { runLoop(loop, extra); });
}

namespace {

// The base thread of a loop. After its last piece of work it goes on looking for new work for
// kSpinTime before it sleeps in the kernel: under load the next request mostly comes within
// that time, and waking a sleeping thread takes longer than serving a small request.
void runBase(asio::io_context& ioc) {
  auto lastWork = Clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      lastWork = Clock::now();
      continue;
    }
    if (Clock::now() - lastWork < kSpinTime) {
      std::this_thread::yield();  // lets other threads of this CPU run meanwhile
      continue;
    }
    ioc.run_one();
    lastWork = Clock::now();
  }
}

// Ties the blocking regions of a loop thread's handlers to its loop.
class LoopHooks final : public BlockingHooks {
 public:
  LoopHooks(Server::Impl& srv, Loop& loop) : srv_(srv), loop_(loop) {}
  void enterBlocking() override { srv_.enterBlocking(loop_); }
  void leaveBlocking() override { srv_.leaveBlocking(loop_); }

 private:
  Server::Impl& srv_;
  Loop& loop_;
};

}  // namespace

void Server::Impl::runLoop(Loop& loop, bool extra) {
  LoopHooks hooks(*this, loop);
  BlockingHooks* const previousHooks = setThreadBlockingHooks(&hooks);
  bool retired = false;  // retireThread already gave up this thread's place
  for (;;) {
    try {
      if (!extra) {
        runBase(loop.ioc);
        break;
      }
      // An extra thread leaves once its loop has another thread free, or after a quiet while.
      loop.ioc.run_one_for(kLoopIdleExit);
      if (loop.ioc.stopped()) break;
      if (retireThread(loop)) {
        retired = true;
        // A handler this thread ran may have queued its continuation in the thread's private
        // queue, which Asio hands to the loop on return without waking a thread: the base
        // thread could sleep in epoll_wait with that work pending. Posting from outside the
        // loop wakes it.
        asio::post(loop.ioc, [] {});
        break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: %s\n", e.what());
    }
  }
  setThreadBlockingHooks(previousHooks);
  if (!retired) loop.threads.fetch_sub(1, std::memory_order_acq_rel);
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(loopMu);
  loopLeft.notify_all();
}

bool Server::Impl::retireThread(Loop& loop) {
  // Leaving must keep at least one thread of the loop free of handlers.
  int threads = loop.threads.load(std::memory_order_acquire);
  while (threads - loop.inHandler.load(std::memory_order_acquire) > 1) {
    if (loop.threads.compare_exchange_weak(threads, threads - 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

// Watches the loops once per tick: a loop whose every thread is in a handler and that finished
// no handler for kStallTicks ticks is held up by handlers waiting on something unmarked, and
// gets one more thread. (A long handler that computes also qualifies; it gets a thread it may
// not need, never a delay.) After a spell without any handler the monitor gives the memory
// freed meanwhile back to the system and waits until a handler starts.
void Server::Impl::monitor() {
  int quietTicks = 0;
  std::unique_lock lock(monitorMu);
  while (!monitorStop) {
    if (quietTicks >= kMonitorQuietTicks) {
      monitorAsleep.store(true, std::memory_order_relaxed);
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      monitorWake.wait(
          lock, [&] { return monitorStop || !monitorAsleep.load(std::memory_order_relaxed); });
      quietTicks = 0;
      continue;
    }
    monitorWake.wait_for(lock, kMonitorTick, [&] { return monitorStop; });
    if (monitorStop) break;
    bool anyHandler = false;
    for (auto& loop : loops) {
      const int busy = loop->inHandler.load(std::memory_order_acquire);
      const int threads = loop->threads.load(std::memory_order_acquire);
      const std::uint64_t done = loop->handlersDone.load(std::memory_order_relaxed);
      if (busy > 0) anyHandler = true;
      if (busy > 0 && busy >= threads && done == loop->seenDone) {
        if (++loop->stalledTicks >= kStallTicks && !loop->ioc.stopped()) {
          addThread(*loop, true);
          loop->stalledTicks = 0;
        }
      } else {
        loop->stalledTicks = 0;
      }
      loop->seenDone = done;
    }
    quietTicks = anyHandler ? 0 : quietTicks + 1;
  }
}

void Server::Impl::wakeMonitor() {
  std::lock_guard lock(monitorMu);
  if (monitorAsleep.exchange(false, std::memory_order_relaxed)) monitorWake.notify_one();
}

void Server::Impl::stopMonitor() {
  {
    std::lock_guard lock(monitorMu);
    monitorStop = true;
    monitorAsleep.store(false, std::memory_order_relaxed);
  }
  monitorWake.notify_one();
  if (monitorThread.joinable()) monitorThread.join();
}

void Server::Impl::stopLoops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
}

// Returns once the I/O has stopped and every loop thread has ended, except those still running
// a handler: they end when it returns (the destructor waits for them).
void Server::Impl::waitLoopsIdle() {
  auto idle = [&] {
    int running = 0;
    for (auto& loop : loops) {
      if (!loop->ioc.stopped()) return false;
      running += loop->inHandler.load(std::memory_order_acquire);
    }
    return liveThreads.load(std::memory_order_acquire) <= running;
  };
  std::unique_lock lock(loopMu);
  // Polled as well: a handler that starts while the loops stop does not notify.
  while (!idle()) loopLeft.wait_for(lock, std::chrono::milliseconds(20));
}

void Server::Impl::deregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  if (sessions.empty()) changed.notify_all();
}

Server::Server(ServerSettings settings, const Router& router)
    : impl_(std::make_unique<Impl>(settings, router)) {}

Server::~Server() {
  {
    std::unique_lock lock(impl_->mu);
    const bool serving = impl_->started && !impl_->servingDone;
    lock.unlock();
    if (serving) {
      shutdown(std::chrono::milliseconds(0));
      lock.lock();
      impl_->changed.wait(lock, [&] { return impl_->servingDone; });
    }
  }
  if (!impl_->pool.stop(kAbandonGrace)) {
    std::lock_guard lock(abandonedMu);
    if (!abandoned) abandoned = new std::vector<std::unique_ptr<Impl>>();
    abandoned->push_back(std::move(impl_));
  }
}

int Server::localPort() const {
  return impl_->localPort.load();
}

Result<void> Server::listenAndServe(const std::string& port) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return fail("http: Server already started");
    if (s.stopping.load()) return {};
    s.started = true;
  }
  auto finish = [&] {
    std::lock_guard lock(s.mu);
    s.servingDone = true;
    s.changed.notify_all();
  };

  auto number = parsePort(port);
  if (!number) {
    finish();
    return fail(number.error());
  }
  const std::string portText = std::to_string(*number);
  const auto portNumber = static_cast<unsigned short>(*number);

  // Every local address: IPv6 "any" that also takes IPv4, or IPv4 "any" where IPv6 is missing.
  error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), portNumber);
  s.acceptor.open(tcp::v6(), ec);
  if (!ec) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  } else {
    ec = {};
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), portNumber);
    s.acceptor.open(tcp::v4(), ec);
  }
  if (ec) {
    finish();
    return fail(syscallError(portText, "socket", ec));
  }
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    finish();
    return fail(syscallError(portText, "bind", ec));
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    finish();
    return fail(syscallError(portText, "listen", ec));
  }
  s.localPort.store(s.acceptor.local_endpoint(ec).port());

  {
    std::lock_guard lock(s.mu);
    if (s.stopping.load()) {
      s.acceptor.close(ec);
      s.servingDone = true;
      s.changed.notify_all();
      return {};
    }
    s.listening = true;
  }
  asio::post(s.acceptor.get_executor(), [&s] { s.doAccept(); });

  s.startLoops();
  s.waitLoopsIdle();
  s.stopMonitor();
  finish();
  return {};
}

bool Server::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  const auto until = Clock::now() + deadline;
  std::vector<std::weak_ptr<Session>> snapshot;
  bool closeAcceptor;
  {
    std::lock_guard lock(s.mu);
    s.stopping.store(true, std::memory_order_release);
    closeAcceptor = s.listening && !s.shutdownCalled;
    s.shutdownCalled = true;
    snapshot.reserve(s.sessions.size());
    for (auto& [ptr, weak] : s.sessions) snapshot.push_back(weak);
  }
  if (closeAcceptor) {
    // Close the listening socket on its strand, so new connections are refused from here on.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(s.acceptor.get_executor(), [&s, closed] {
      error_code ec;
      s.acceptor.close(ec);
      s.acceptRetry.cancel();
      closed->set_value();
    });
    done.wait_until(until);
  }
  for (auto& weak : snapshot) {
    if (auto session = weak.lock()) {
      asio::post(session->executor(), [session] { session->onShutdown(); });
    }
  }
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.changed.wait_until(lock, until, [&] { return s.sessions.empty(); });
  }
  s.stopLoops();
  return drained;
}

}  // namespace vantrel::http
