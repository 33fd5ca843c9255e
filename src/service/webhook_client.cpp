/*
 * Sends one JSON POST per call and turns whatever happens into a WebhookAnswer. Make prepares the
 * TLS context once; Post builds the request, starts the coroutine post() on an io_context of its
 * own and runs it until it finishes, is stopped or reaches the deadline. post() resolves, connects
 * and, for HTTPS, does the handshake, then exchange() writes the request and fills in the answer.
 * Calls share only the TLS context and the timeout, neither of which Post reconfigures.
 * webhookSignature stands apart: the caller computes it and passes it in as a header.
 */
#include "service/webhook_client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace vantrel::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Holds the TLS settings that every HTTPS connection of this client starts from; they are set up
// in Make, before any Post can run.
struct WebhookClient::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

namespace {

// Bounds what a receiver can make the parser store. It is larger than kAnswerKept, so the cut to
// the kept length happens after reading.
constexpr std::size_t kAnswerLimit = 64 * 1024;

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Writes the request and reads the answer's status and the first bytes of its body.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                               WebhookAnswer& out) {
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kAnswerLimit);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  // Stored before the body is read, so the status is already known if the body then fails. Errors
  // up to this point are thrown and end the coroutine.
  out.status = static_cast<int>(parser.get().result_int());
  // The body only informs the deliveries list: a broken or long one leaves the status as it is.
  boost::system::error_code ec;
  // The error goes into `ec` instead of being thrown. Text is kept after a complete read or one
  // ended by the size limit; after any other error the body stays empty.
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec || ec == bhttp::error::body_limit) {
    std::string& body = parser.get().body();
    out.body = body.substr(0, std::min(body.size(), WebhookAnswer::kAnswerKept));
  }
}

// Everything is taken by reference, so the caller must keep these objects alive for as long as the
// coroutine can run; Post does so by declaring them before its io_context.
asio::awaitable<void> post(asio::ssl::context& tls, const WebhookUrl& url,
                           bhttp::request<bhttp::string_body>& req, WebhookAnswer& out,
                           std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string dial = url.dialHost();
  auto endpoints = co_await resolver.async_resolve(dial, url.port, asio::use_awaitable);
  if (!url.tls) {
    beast::tcp_stream stream(ex);
    // An absolute time set once, so connecting, writing and reading share one budget: with a 10 s
    // timeout and a lookup of 3 s, 7 s remain for the rest.
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_await exchange(stream, req, out);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name is sent as SNI, so a server with several certificates can choose, and
  // is matched against the certificate's names.
  if (isAddress(dial)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, dial.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, dial.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, dial.c_str(), dial.size());
  }
  // Without this the handshake would accept a certificate that fails the checks set above. The
  // mode and the expected name must both be in place before async_handshake.
  stream.set_verify_mode(asio::ssl::verify_peer);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await exchange(stream, req, out);
}

std::string errorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  std::string text = ec.message();
  // OpenSSL packs library and reason into one value, and the reason number means something only
  // within the SSL category, hence the check before unpacking.
  if (ec.category() == asio::error::get_ssl_category()) {
    const long reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return "certificate verify failed";
  }
  return text;
}

}  // namespace

WebhookClient::WebhookClient(std::unique_ptr<Impl> impl, std::chrono::milliseconds timeout)
    : impl_(std::move(impl)), timeout_(timeout) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
WebhookClient::~WebhookClient() = default;

Result<std::unique_ptr<WebhookClient>> WebhookClient::Make(const WebhookClientSettings& settings) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1,
                        ec);
  impl->tls.set_default_verify_paths(ec);
  if (ec) return fail("webhook client: the system's certificates: " + ec.message());
  // Adds to the system's authorities loaded above, it does not replace them.
  if (!settings.caFile.empty()) {
    impl->tls.load_verify_file(settings.caFile, ec);
    if (ec) return fail("webhook client: CA file " + settings.caFile + ": " + ec.message());
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<WebhookClient>(new WebhookClient(std::move(impl), settings.timeout));
}

WebhookAnswer WebhookClient::Post(const WebhookUrl& url, std::string_view body,
                                  const HeaderList& headers, std::stop_token stop) const {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.target, 11};
  // The Host header leaves out the scheme's usual port: HTTPS on 443 sends just the host, HTTPS on
  // 8443 sends host:8443.
  const bool defaultPort = url.port == (url.tls ? "443" : "80");
  req.set(bhttp::field::host, defaultPort ? url.host : url.host + ":" + url.port);
  req.set(bhttp::field::user_agent, "vantrel-webhook");
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::connection, "close");
  // set() replaces a field of the same name, so a caller's header wins over the defaults above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();

  WebhookAnswer out;
  asio::io_context ioc(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool done = false;
  // The handler runs inside ioc.run_for on this thread, so `done` and `out` need no lock.
  asio::co_spawn(ioc, post(impl_->tls, url, req, out, deadline), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      // Once a status has arrived it is the result, and a later failure does not add an error to
      // it.
      if (!out.status) out.error = errorText(se.code());
    } catch (const std::exception& ex) {
      if (!out.status) out.error = ex.what();
    }
  });
  // Run in slices, so a stop or the deadline (which also bounds the name lookup) ends it.
  while (!done) {
    if (stop.stop_requested()) {
      out.error = "stopped";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      out.error = "timed out";
      break;
    }
    // Returns after 50 ms at the latest, or sooner when no work is left, so a stop is normally
    // noticed within one slice.
    ioc.run_for(std::chrono::milliseconds(50));
  }
  // The exchange was cut off. A status or body read so far is dropped, so the answer carries only
  // the reason set in the loop.
  if (!done) {
    out.status.reset();
    out.body.clear();
  }
  return out;
}

std::string webhookSignature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, then the low four: the byte 0xAF becomes "af". SHA-256 yields 32
    // bytes, so 64 digits follow the prefix.
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

}  // namespace vantrel::service
