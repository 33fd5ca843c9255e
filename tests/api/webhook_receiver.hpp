#pragma once
// A loopback receiver of webhook POSTs for the tests, over HTTP or HTTPS: it answers each
// request with the next status of its script (the last one again once the script is used up)
// and keeps every request it read. Every wait is bounded.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::apitest {

struct ReceivedPost {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int answered = 0;  // the status it was answered with
};

// A certificate authority and a certificate for 127.0.0.1 that it signed, made in `dir` with
// the openssl command: dir/ca.pem, dir/server.pem, dir/server.key.
bool makeTestCertificates(const std::string& dir);

class WebhookReceiver {
 public:
  // Listens on 127.0.0.1:port (0: a free port). With `certDir`, it speaks TLS with the
  // certificate makeTestCertificates made there.
  explicit WebhookReceiver(std::vector<int> statuses, int port = 0, std::string certDir = "");
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Waits until `count` requests have come, at most `timeout`.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<ReceivedPost> received();

 private:
  void serve();
  void handle(int fd);

  std::vector<int> statuses_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<ReceivedPost> received_;
  std::thread thread_;
};

// "sha256=" and the hex HMAC-SHA256 of `body` keyed with `secret`, worked out here.
std::string expectedSignature(const std::string& secret, const std::string& body);

}  // namespace vantrel::apitest
