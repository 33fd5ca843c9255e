/*
 * Runs a one-thread HTTP or TLS server on loopback and keeps what it is sent. The constructor
 * binds the socket and starts serve(), which accepts one connection at a time and hands it to
 * handle(); that reads a single request, picks its status, stores the post and answers. received_
 * is shared with the test's thread, so waitFor() and received() take mu_ as handle() does. The two
 * free functions prepare certificates for the TLS mode and work out the signature a test compares
 * with.
 */
#include "webhook_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vantrel::apitest {

// Three openssl runs joined by &&, so a failing one stops the rest. The order matters: the
// authority comes first, then the server's key and request, then the signing that needs both.
bool makeTestCertificates(const std::string& dir) {
  {
    // The inner block closes the file, so its text is on disk before openssl reads it.
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1\n";
  }
  // Quoted for the shell, so the path may hold spaces but no single quote.
  const std::string d = "'" + dir + "'";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return std::system(("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                      "/ca.pem -days 2 -subj /CN=vantrel-test-ca" + quiet)
                         .c_str()) == 0 &&
         std::system(("openssl req" + key + " -keyout " + d + "/server.key -out " + d +
                      "/server.csr -subj /CN=127.0.0.1" + quiet)
                         .c_str()) == 0 &&
         std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " +
                      d + "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " +
                      d + "/server.ext" + quiet)
                         .c_str()) == 0;
}

// On failure fd_ is -1 and no thread runs, which listening() reports.
WebhookReceiver::WebhookReceiver(std::vector<int> statuses, int port, std::string certDir)
    : statuses_(std::move(statuses)) {
  if (!certDir.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(tls_, (certDir + "/server.pem").c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(tls_, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      return;
    }
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // With port 0 the kernel chose the port, so it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() reads fd_ and tls_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
  // The thread must end before the socket and the TLS context it uses are released.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// Looks every 20 ms; a timeout of zero gives false without looking.
bool WebhookReceiver::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (received_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<ReceivedPost> WebhookReceiver::received() {
  std::lock_guard lock(mu_);
  return received_;
}

void WebhookReceiver::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waking every 50 ms lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    // A client that goes silent holds up the only thread for 5 s per read.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(conn);
    ::close(conn);
  }
}

void WebhookReceiver::handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // a client that refused the certificate
      SSL_free(ssl);
      return;
    }
  }
  auto readSome = [&](char* buf, int n) {
    return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n));
  };
  auto writeAll = [&](const std::string& s) {
    if (ssl != nullptr) {
      SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    } else {
      (void)::write(fd, s.data(), s.size());
    }
  };
  std::string data;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t need = 0;
  while (data.size() < (1u << 20)) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Without its first letter the name matches "Content-Length" and "content-Length". A head
        // ending at 60 with length 20 gives need = 60 + 4 + 20 = 84.
        const auto at = data.find("ontent-Length: ");
        need = headEnd + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 15)));
      }
    }
    if (headEnd != std::string::npos && data.size() >= need) break;
    const int n = readSome(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // A request cut short is neither recorded nor answered.
  if (headEnd != std::string::npos && data.size() >= need) {
    ReceivedPost post;
    const std::string head = data.substr(0, headEnd);
    const auto firstSpace = head.find(' ');
    // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so 5 characters from 5 on.
    post.target = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string h =
          head.substr(line + 2, next == std::string::npos ? next : next - line - 2);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        post.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
      }
      line = next;
    }
    post.body = data.substr(headEnd + 4, need - headEnd - 4);
    {
      std::lock_guard lock(mu_);
      // The script {500, 200} answers 500, 200, 200 and so on; it must hold at least one status.
      const std::size_t i = std::min(received_.size(), statuses_.size() - 1);
      post.answered = statuses_[i];
      // Stored before the answer is written, so waitFor() may return while the sender still waits.
      received_.push_back(post);
    }
    writeAll("HTTP/1.1 " + std::to_string(post.answered) +
             " Answer\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close"
             "\r\n\r\nreceived");
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

// SHA-256 gives 32 bytes, hence 64 hex digits after the prefix.
std::string expectedSignature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out = "sha256=";
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", mac[i]);
    out += hex;
  }
  return out;
}

}  // namespace vantrel::apitest
