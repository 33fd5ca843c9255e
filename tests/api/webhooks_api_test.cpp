// Webhooks over the real binary, with loopback receivers written here: creating, listing and
// deleting them and the checks of their bodies; signed deliveries over HTTP and HTTPS, retried
// until the receiver takes them; events that survive a kill -9; no event for a change that was
// rolled back; the secret in no answer and no log line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "webhook_receiver.hpp"

namespace vantrel::apitest {
namespace {

// Unusual enough that finding it in a log or an answer can only mean a leak.
constexpr const char* kSecret = "s3cr3t-Wh-7f2c";
// An upper bound for a delivery with its retries; waitFor() returns as soon as the posts are
// there.
constexpr auto kDelivery = std::chrono::seconds(30);
const HeaderList kJson = {{"Content-Type", "application/json"}};

// The host:port form that WEBHOOK_HOSTS lists.
std::string hostsOf(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value, so the caller gets the
// process even when it did not become ready. Passing the dbPath of an earlier process starts the
// new one on that one's data.
std::unique_ptr<ServerProcess> startServer(std::vector<std::pair<std::string, std::string>> env,
                                           std::optional<std::string> dbPath = std::nullopt) {
  ServerProcess::Options o;
  o.env = std::move(env);
  o.dbPath = std::move(dbPath);
  auto srv = std::make_unique<ServerProcess>(o);
  EXPECT_TRUE(srv->waitReady()) << srv->stderrText();
  return srv;
}

// ENG's 4000 line of March 2026: the budget, or the actual that replaces the one before.
void budget(int port, const std::string& amount) {
  const auto res = request(port, "POST", "/api/v1/budgets",
                           R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                           R"("department_id":1,"gl_account_id":1,"amount":)" +
                               amount + R"(,"created_by":"test"})");
  // A failed ASSERT leaves only this helper; the test goes on with the failure recorded.
  ASSERT_EQ(res.status, 201) << res.body;
}
void actual(int port, const std::string& amount) {
  const auto res = request(port, "POST", "/api/v1/actuals/ingest",
                           R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG",)"
                           R"("gl_code":"4000","amount":)" +
                               amount + R"(,"source":"test"})");
  ASSERT_EQ(res.status, 201) << res.body;
}

// Leaves out version and threshold, so the server's defaults apply. The url is pasted in as it is
// and must hold no character that JSON would escape.
std::string webhookBody(const std::string& url) {
  return R"({"url":")" + url + R"(","secret":")" + kSecret +
         R"(","year":2026,"period":3,"dept":"ENG"})";
}

// Creates the webhook and answers its id.
std::string createWebhook(int port, const std::string& url) {
  const auto res = request(port, "POST", "/api/v1/webhooks", webhookBody(url));
  EXPECT_EQ(res.status, 201) << res.body;
  // For {"id":7,"url":... the key is found at 1 and the comma at 7, so one character is taken from
  // 6 on. This needs a numeric id with another member after it.
  const auto at = res.body.find("\"id\":");
  return at == std::string::npos ? "" : res.body.substr(at + 5, res.body.find(',', at) - at - 5);
}

// The text of member `key` (a number or a string's contents) in a flat JSON text, or "".
std::string member(const std::string& json, const std::string& key) {
  // Takes the first match at any depth, so a key that occurs twice yields the earlier one. The
  // opening quote is part of the search, which keeps "id" from matching inside "event_id".
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  // Skips the key, its two quotes and the colon: in {"year":0,... the key is at 1, so the value
  // starts at 1 + 4 + 3 = 8. A string is cut at the next quote, with no regard for escapes.
  std::size_t from = at + key.size() + 3;
  if (json[from] == '"') return json.substr(from + 1, json.find('"', from + 1) - from - 1);
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// Holds for posts to a webhook whose URL ends in /hook?team=fin, which also shows that the query
// string reaches the receiver. The signature is worked out again over the body's bytes as they
// arrived, so a body changed after signing would fail. A missing header makes at() throw, which
// fails the test as well.
void expectSigned(const ReceivedPost& post) {
  EXPECT_EQ(post.target, "/hook?team=fin");
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  EXPECT_EQ(post.headers.at("x-vantrel-signature"), expectedSignature(kSecret, post.body));
  EXPECT_EQ(post.headers.at("x-vantrel-event-id"), member(post.body, "id"));
}

TEST(WebhooksApiTest, CreateListDeleteAndTheirChecks) {
  // No figures are posted in this test, so the receiver is there to lend a real port rather than
  // to be called.
  WebhookReceiver receiver({200});
  ASSERT_TRUE(receiver.listening());
  // The blank after the comma shows that the entries of the list are trimmed. The second entry
  // allows a webhook on a host name, with a port that is not the default of its scheme.
  const std::string hosts = hostsOf(receiver.port()) + ", hooks.example:8443";
  // Request logging is on so that the search for the secret at the end covers those lines too.
  auto srv = startServer({{"WEBHOOK_HOSTS", hosts}, {"LOG_REQUESTS", "1"}});
  const int port = srv->port();
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook";

  // An empty error means that only the status and the JSON form of the answer are checked, not its
  // text.
  struct Case {
    std::string body;
    std::string error;
  };
  const Case refused[] = {
      {R"({"secret":"x"})", "url is required"},
      {R"({"url":"ftp://127.0.0.1/","secret":"x"})",
       "invalid url: the scheme must be http or https"},
      {R"({"url":"127.0.0.1:80/","secret":"x"})",
       "invalid url: must start with http:// or https://"},
      {R"({"url":"http://127.0.0.1:1/","secret":"x"})",
       "host 127.0.0.1:1 is not listed in WEBHOOK_HOSTS"},
      {R"({"url":"https://hooks.example/","secret":"x"})",
       "host hooks.example:443 is not listed in WEBHOOK_HOSTS"},
      {R"({"url":"http://me@127.0.0.1:)" + std::to_string(receiver.port()) + R"(/","secret":"x"})",
       "invalid url: no user information (user@host) allowed"},
      {R"({"url":"http://127.0.0.1:)" + std::to_string(receiver.port()) + R"(/a b","secret":"x"})",
       "invalid url: only printable ASCII without spaces"},
      {R"({"url":")" + url + R"("})", "secret is required"},
      {R"({"url":")" + url + R"(","secret":"x","year":"2026"})", ""},
      {"not json", ""},
  };
  for (const Case& c : refused) {
    // Names the body at fault when a check in the loop fails.
    SCOPED_TRACE(c.body);
    const auto res = request(port, "POST", "/api/v1/webhooks", c.body, kJson);
    expectJSONAnswer(res, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, errorJSON(c.error));
    }
  }

  // The selection takes the alerts query's fallbacks; the host's letter case does not matter.
  const auto made = request(
      port, "POST", "/api/v1/webhooks",
      R"({"url":"https://HOOKS.example:8443/in","secret":")" + std::string(kSecret) + R"("})");
  expectJSONAnswer(made, 201);
  EXPECT_EQ(member(made.body, "year"), "0");
  EXPECT_EQ(member(made.body, "dept"), "");
  EXPECT_EQ(member(made.body, "version"), "original");
  EXPECT_EQ(member(made.body, "threshold"), "10");
  // The URL comes back as it was written, capitals included; ignoring the case is a matter of
  // comparing hosts only.
  EXPECT_EQ(member(made.body, "url"), "https://HOOKS.example:8443/in");
  const std::string second = createWebhook(port, url);

  const auto list = request(port, "GET", "/api/v1/webhooks");
  expectJSONAnswer(list, 200);
  EXPECT_NE(list.body.find(url), std::string::npos);
  // Both searches are needed: kSecret does not contain the word "secret", so the first finds a
  // member of that name and the second finds the value under any other name.
  for (const auto* body : {&made.body, &list.body}) {
    EXPECT_EQ(body->find("secret"), std::string::npos) << *body;
    EXPECT_EQ(body->find(kSecret), std::string::npos) << *body;
  }

  // A webhook that exists but has sent nothing answers an empty list, unlike the 404 after its
  // deletion below.
  expectJSON(request(port, "GET", "/api/v1/webhooks/" + second + "/deliveries"), 200, "[]\n");
  expectJSON(request(port, "GET", "/api/v1/webhooks/" + second + "/deliveries?limit=0"), 400,
             errorJSON("invalid query parameter \\\"limit\\\": must be 1 to 10000"));
  expectJSON(request(port, "GET", "/api/v1/webhooks/x/deliveries"), 400, errorJSON("invalid id"));
  expectDeleted(request(port, "DELETE", "/api/v1/webhooks/" + second));
  // Deleting twice is an error the second time, and the deliveries can no longer be reached once
  // their webhook is gone.
  expectJSON(request(port, "DELETE", "/api/v1/webhooks/" + second), 404,
             errorJSON("webhook " + second + " not found"));
  expectJSON(request(port, "GET", "/api/v1/webhooks/" + second + "/deliveries"), 404,
             errorJSON("webhook " + second + " not found"));
  // Looks for this URL instead of an empty list, because the webhook on HOOKS.example still
  // exists.
  EXPECT_EQ(request(port, "GET", "/api/v1/webhooks").body.find(url), std::string::npos);

  // The process is ended first, so that the output searched below includes what it writes while
  // stopping.
  srv->signal(SIGTERM);
  srv->wait();
  EXPECT_EQ(srv->stdoutText().find(kSecret), std::string::npos);
  EXPECT_EQ(srv->stderrText().find(kSecret), std::string::npos);
}

// Without the variable, creating is refused with a message that names the setting, while listing
// still works and is empty.
TEST(WebhooksApiTest, OffWithoutWebhookHosts) {
  auto srv = startServer({});
  expectJSON(
      request(srv->port(), "POST", "/api/v1/webhooks", webhookBody("http://127.0.0.1:9/hook")), 400,
      errorJSON("webhooks are off: set WEBHOOK_HOSTS to the hosts they may reach"));
  expectJSON(request(srv->port(), "GET", "/api/v1/webhooks"), 200, "[]\n");
}

TEST(WebhooksApiTest, SignedEventsRetriedUntilTakenAndNoneForRolledBackChanges) {
  // The alert gets 500 and then 200 on its retry; the last status repeats, so the clear is taken
  // at its first attempt.
  WebhookReceiver receiver({500, 200});
  WebhookReceiver other({200});  // a second webhook on the same selection
  ASSERT_TRUE(receiver.listening() && other.listening());
  auto srv = startServer({{"WEBHOOK_HOSTS", hostsOf(receiver.port()) + "," + hostsOf(other.port())},
                          {"LOG_REQUESTS", "1"}});
  const int port = srv->port();
  budget(port, "100");
  actual(port, "100");  // on budget: no alert yet
  // Created while the line is on budget, so the first event can only come from the change to 150.
  const std::string id =
      createWebhook(port, "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook?team=fin");
  createWebhook(port, "http://127.0.0.1:" + std::to_string(other.port()) + "/hook?team=fin");

  actual(port, "150");  // 50 % over: an alert
  // Two posts here are one event sent twice, not two events. Asking for one would return before
  // the retry had been seen.
  ASSERT_TRUE(receiver.waitFor(2, kDelivery));
  auto posts = receiver.received();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].answered, 500);
  EXPECT_EQ(posts[1].body, posts[0].body);  // the same event, byte for byte
  for (const auto& p : posts) expectSigned(p);
  EXPECT_EQ(member(posts[0].body, "event"), "alert");
  // The id is compared as text, since createWebhook() and member() both cut it out of JSON
  // unparsed.
  EXPECT_EQ(member(posts[0].body, "webhook_id"), id);
  EXPECT_NE(posts[0].body.find(R"("line":{"gl_code":"4000")"), std::string::npos);
  EXPECT_EQ(member(posts[0].body, "actual"), "150");

  // Rolled back: a dry run, and a batch that one bad row rejects whole.
  const std::string rows =
      R"([{"dept_code":"ENG","gl_code":"4000","fiscal_year":2026,"fiscal_period":3,"amount":300})";
  EXPECT_EQ(request(port, "POST", "/api/v1/actuals/batch?dry_run=true", rows + "]", kJson).status,
            200);
  EXPECT_EQ(request(port, "POST", "/api/v1/actuals/batch",
                    rows + R"(,{"dept_code":"NOPE","gl_code":"4000","fiscal_year":2026,)"
                           R"("fiscal_period":3,"amount":1}])",
                    kJson)
                .status,
            422);
  // This also marks the end of the rolled-back changes: an event from either of them would arrive
  // as an additional post or put 300 into the clear.
  actual(port, "100");  // back on budget: the alert clears
  ASSERT_TRUE(receiver.waitFor(3, kDelivery));
  posts = receiver.received();
  ASSERT_EQ(posts.size(), 3u);
  expectSigned(posts[2]);
  EXPECT_EQ(member(posts[2].body, "event"), "clear");
  EXPECT_EQ(member(posts[2].body, "actual"), "150");  // the line as it last was, never 300
  // A later event has a higher id, so a receiver can order them. An id missing from the body would
  // make stoll throw and fail the test.
  EXPECT_GT(std::stoll(member(posts[2].body, "id")), std::stoll(member(posts[0].body, "id")));
  // This receiver took the alert at once, so it has two posts where the first has three: a retry
  // for one webhook is not repeated to another.
  ASSERT_TRUE(other.waitFor(2, kDelivery));
  const auto others = other.received();
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(member(others[0].body, "event"), "alert");
  EXPECT_EQ(member(others[1].body, "event"), "clear");
  EXPECT_NE(member(others[0].body, "webhook_id"), id);

  // Every attempt with its answer, paged. The third is recorded a moment after its answer.
  HttpResponse deliveries;
  // Waits at most about 5 s (100 times 50 ms). The list is complete when its last entry is a first
  // attempt and a clear is in it; while the alert's retry is last, that entry has attempt 2. In an
  // empty list rfind gives npos, the search from there finds nothing, and the loop goes on.
  for (int i = 0; i < 100; ++i) {
    deliveries = request(port, "GET", "/api/v1/webhooks/" + id + "/deliveries");
    if (deliveries.body.find("\"attempt\":1,", deliveries.body.rfind("event_id")) !=
            std::string::npos &&
        deliveries.body.find("clear") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  expectJSONAnswer(deliveries, 200);
  const std::string& d = deliveries.body;
  const auto first = d.find("\"attempt\":1,");
  ASSERT_NE(first, std::string::npos) << d;
  // "received" is the body that the test's receiver sends with any status, so the record keeps the
  // answer's text even for a failed attempt.
  EXPECT_NE(d.find(R"("status":500,"error":"the receiver answered 500","response":"received",)"
                   R"("outcome":"retry")"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find(R"("attempt":2,)"), std::string::npos) << d;
  EXPECT_NE(d.find(R"("status":200,"error":"","response":"received","outcome":"delivered")"),
            std::string::npos)
      << d;
  // With one entry per page, the link must continue after the id of the entry just shown.
  const auto page = request(port, "GET", "/api/v1/webhooks/" + id + "/deliveries?limit=1");
  expectJSONAnswer(page, 200);
  EXPECT_EQ(page.header("Link"), "</api/v1/webhooks/" + id + "/deliveries?limit=1&after=" +
                                     member(page.body, "id") + ">; rel=\"next\"");

  srv->signal(SIGTERM);
  EXPECT_TRUE(srv->wait().exited);
  // The deliveries are searched along with both outputs, as they quote errors and answers.
  for (const auto& text : {srv->stdoutText(), srv->stderrText(), d}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

TEST(WebhooksApiTest, HttpsWithTheCertificateCheckedAgainstTheTrustedAuthorities) {
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
  // X's.
  char dirTemplate[] = "/tmp/vantrel-webhook-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_TRUE(makeTestCertificates(dir)) << "the openssl command failed";
  // The same receiver serves both halves, so its certificate stays the same and only the server's
  // trust in it changes.
  WebhookReceiver receiver({200}, 0, dir);
  ASSERT_TRUE(receiver.listening());
  const std::string url = "https://127.0.0.1:" + std::to_string(receiver.port()) + "/hook?team=fin";

  {
    // Without the test's authority the certificate is refused and nothing is sent.
    auto srv = startServer({{"WEBHOOK_HOSTS", hostsOf(receiver.port())}});
    // The same steps as in the HTTP test: on budget first, then the webhook, then 50 % over.
    budget(srv->port(), "100");
    actual(srv->port(), "100");
    const std::string id = createWebhook(srv->port(), url);
    actual(srv->port(), "150");
    HttpResponse d;
    // Waits at most about 20 s for the first recorded attempt, whatever its outcome.
    for (int i = 0; i < 400; ++i) {
      d = request(srv->port(), "GET", "/api/v1/webhooks/" + id + "/deliveries");
      if (d.body.find("attempt") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The status is null because the handshake failed before any HTTP answer could exist.
    EXPECT_NE(d.body.find(R"("status":null,"error":"certificate verify failed")"),
              std::string::npos)
        << d.body;
    // handle() returns when SSL_accept fails, before it stores a post, so an empty list shows that
    // no request was read.
    EXPECT_TRUE(receiver.received().empty());
  }

  // The first server is gone with its block. This one is given no database path, so the budget and
  // the webhook are set up again; the authority's file is the setting that differs.
  auto srv = startServer(
      {{"WEBHOOK_HOSTS", hostsOf(receiver.port())}, {"WEBHOOK_CA_FILE", dir + "/ca.pem"}});
  budget(srv->port(), "100");
  actual(srv->port(), "100");
  createWebhook(srv->port(), url);
  actual(srv->port(), "150");
  ASSERT_TRUE(receiver.waitFor(1, kDelivery));
  const auto posts = receiver.received();
  expectSigned(posts[0]);
  EXPECT_EQ(member(posts[0].body, "event"), "alert");
  std::filesystem::remove_all(dir);
}

TEST(WebhooksApiTest, AnEventSurvivesAKillAndIsDeliveredOnceAfterTheRestart) {
  // The port has to be known before anything listens on it, as it goes into both WEBHOOK_HOSTS and
  // the URL. Until the receiver starts, an attempt finds no listener and cannot succeed.
  const int receiverPort = freePort();  // nothing listens there yet
  auto first = startServer({{"WEBHOOK_HOSTS", hostsOf(receiverPort)}});
  budget(first->port(), "100");
  actual(first->port(), "100");
  createWebhook(first->port(),
                "http://127.0.0.1:" + std::to_string(receiverPort) + "/hook?team=fin");
  actual(first->port(), "150");
  // At once after the commit: the event may be in the outbox, or not yet dispatched at all.
  first->signal(SIGKILL);
  // Waits for the process to be gone before another one opens its database. SIGKILL cannot be
  // caught, so nothing is saved on the way out. The object itself stays alive, as its dbPath() is
  // needed below.
  EXPECT_EQ(first->wait().signal, SIGKILL);

  WebhookReceiver receiver({200}, receiverPort);
  ASSERT_TRUE(receiver.listening());
  // No webhook is created here: both it and its pending event have to come from the database.
  auto second = startServer({{"WEBHOOK_HOSTS", hostsOf(receiverPort)}}, first->dbPath());
  ASSERT_TRUE(receiver.waitFor(1, kDelivery));
  // The clear serves as an end mark. Had the alert been delivered twice, the second post would be
  // that alert and not the clear.
  actual(second->port(), "100");
  ASSERT_TRUE(receiver.waitFor(2, kDelivery));
  const auto posts = receiver.received();
  ASSERT_EQ(posts.size(), 2u);  // the alert once, then the clear
  expectSigned(posts[0]);
  EXPECT_EQ(member(posts[0].body, "event"), "alert");
  EXPECT_EQ(member(posts[0].body, "actual"), "150");
  EXPECT_EQ(member(posts[1].body, "event"), "clear");
}

// examples/webhook_receiver.py as a child process on a port it picks, its standard output and
// error on one pipe: first the line that names its port, then one line per event.
class ExampleReceiver {
 public:
  // If the pipe or the fork fails, pid_ stays at or becomes -1, and nextLine() then returns ""
  // instead of a line.
  ExampleReceiver() {
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples" /
         "webhook_receiver.py")
            .string();
    // Everything the child needs is made before the fork: it only redirects and execs.
    const std::string secret = std::string("WEBHOOK_SECRET=") + kSecret;
    // Holds pointers only, into environ and secret; both outlive the fork, and the child has its
    // own copy of them.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(secret.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"python3", script.c_str(), "--port", "0", nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // Both outputs go to the pipe's writing end. If the exec fails, _exit ends the child without
    // running the exit handlers and buffers it copied from the test.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execvpe("python3", const_cast<char* const*>(argv), env.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its writing end, so a read reports the end of the stream once the
    // child is gone.
    out_ = fds[0];
  }
  ~ExampleReceiver() {
    // The check matters: kill with -1 would signal every process the user may signal. The wait
    // afterwards leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line it prints, or "" when none comes within `timeout`.
  std::string nextLine(std::chrono::milliseconds timeout) {
    // One deadline for the whole call, so a line that arrives in pieces does not start the timeout
    // anew.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The remaining time is tested first because poll takes a negative timeout as "wait for
      // ever".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    // One read may bring several lines: from "a\nb\n" this call returns "a" and leaves "b\n" for
    // the next.
    const auto end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(WebhooksApiTest, TheExampleReceiverTakesSignedEventsAndRefusesForgedOnes) {
  ExampleReceiver example;
  // The long wait allows for the start of the Python interpreter.
  const std::string listening = example.nextLine(std::chrono::seconds(20));
  ASSERT_TRUE(listening.starts_with("listening on 127.0.0.1:")) << listening;
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  const std::string body = R"({"id":1,"event":"alert"})";
  // Sent by the test itself: a digest that is too short, an empty one, and one of the right form
  // made with a different key. Each must be refused with 401.
  for (const std::string& signature :
       {std::string("sha256=00"), std::string(""), expectedSignature("another secret", body)}) {
    EXPECT_EQ(request(port, "POST", "/", body, {{"X-Vantrel-Signature", signature}}).status, 401)
        << signature;
  }

  auto srv = startServer({{"WEBHOOK_HOSTS", hostsOf(port)}});
  budget(srv->port(), "100");
  actual(srv->port(), "100");
  createWebhook(srv->port(), "http://127.0.0.1:" + std::to_string(port) + "/vantrel");
  actual(srv->port(), "150");
  // The next line must already be the real alert. A line printed for a forged body would come
  // first and fail on "actual", which those bodies do not have.
  const std::string line = example.nextLine(kDelivery);
  EXPECT_EQ(member(line, "event"), "alert") << line;
  EXPECT_EQ(member(line, "actual"), "150") << line;
}

}  // namespace
}  // namespace vantrel::apitest
