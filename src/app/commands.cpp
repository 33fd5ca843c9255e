#include "app/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/config.hpp"
#include "app/progress_line.hpp"
#include "app/service_graph.hpp"
#include "app/store_open.hpp"
#include "http/request.hpp"
#include "json/reader.hpp"
#include "store/db.hpp"
#include "store/maintenance.hpp"
#include "store/migrate.hpp"

namespace vantrel::app {
namespace {

int failed(const std::string& text, int status = 1) {
  std::fprintf(stderr, "vantrel: %s\n", text.c_str());
  return status;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A query string value: everything but the unreserved characters percent-encoded.
std::string queryEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The message of an error answer's {"error": "..."} body, else the body itself.
std::string answerError(const http::Response& res) {
  if (auto doc = json::readFirst(res.body); doc && doc->kind == json::Kind::kObject) {
    for (const json::Member& m : doc->members) {
      if (m.key == "error" && m.kind == json::Kind::kString) return m.text;
    }
  }
  std::string message = res.body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

// An answer's error as the command line says it: a query parameter is the option of that name
// ("invalid --year: ..."), and only such an error is a usage error (status 2).
int answerFailed(std::string_view command, const http::Response& res) {
  std::string message = answerError(res);
  constexpr std::string_view kParam = "invalid query parameter \"";
  int status = 1;
  if (message.starts_with(kParam)) {
    const auto end = message.find('"', kParam.size());
    std::string name = message.substr(kParam.size(), end - kParam.size());
    std::replace(name.begin(), name.end(), '_', '-');
    message = "invalid --" + name + message.substr(end + 1);
    status = 2;
  }
  return failed(std::string(command) + ": " + message, status);
}

// The service's objects over the database DB_PATH names, which must exist: upgraded to this
// release's schema when older, refused when newer, as the service does at start-up.
class Service {
 public:
  Service() = default;
  ~Service() {
    graph_.reset();
    if (db_) db_->close();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<void> open(const std::string& path) {
    if (readDatabaseUrl().empty() && !path.starts_with("file:") &&
        ::access(store::fileName(path).c_str(), F_OK) != 0) {
      return fail("database " + path + " does not exist");
    }
    auto db = openCommandStore(path);
    if (!db) {
      // A migration's failure reads as before; an open's is named as one.
      if (db.error().text.starts_with("migrate: ")) return fail(db.error());
      return fail(wrap("open database: ", db.error()));
    }
    db_ = std::move(*db);
    graph_ = std::make_unique<ServiceGraph>(*db_, ServiceGraph::RouteWrapper{},
                                            ServiceGraph::Access::kLocal);
    return {};
  }

  // Serves one request as the HTTP server does, through the router.
  void serve(http::Response& res, http::Request& req) const {
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
    graph_->router().serve(res, req);
  }

 private:
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<ServiceGraph> graph_;
};

// The export's answer, part by part, to standard output, counting its rows (the line feeds
// less the header's) for the progress line.
class StdoutSink final : public http::BodySink {
 public:
  explicit StdoutSink(ProgressLine& progress) : progress_(progress) {}

  bool write(std::string_view bytes) override {
    lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    progress_.update(rows());
    if (!writeAll(1, bytes)) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }
  std::uint64_t rows() const { return lines_ > 0 ? lines_ - 1 : 0; }

 private:
  ProgressLine& progress_;
  std::uint64_t lines_ = 0;
  bool failed_ = false;
};

// backup and check read a SQLite file itself. With DATABASE_URL set the service's store is the
// PostgreSQL database, so a file at DB_PATH is not it: refused rather than taken for it.
bool onPostgres(std::string_view command) {
  if (readDatabaseUrl().empty()) return false;
  failed(std::string(command) + ": works on SQLite files only, and DATABASE_URL is set (on " +
         "PostgreSQL use its own tools: pg_dump, base backups, amcheck)");
  return true;
}

}  // namespace

int runBackup(const CommandLine& line) {
  if (onPostgres("backup")) return 1;
  const std::string source = readDbPath();
  const std::string& dest = line.operands.at(0);
  long pages = 0;
  ProgressLine progress("backup", "pages");
  auto copied = store::Backup(source, dest, [&](long done, long total) {
    pages = total;
    progress.update(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total));
  });
  progress.finish();
  if (!copied) return failed(copied.error().text);
  std::printf("backup: %s copied to %s (%ld pages), integrity ok\n", source.c_str(), dest.c_str(),
              pages);
  return 0;
}

int runImport(const CommandLine& line) {
  const std::string& records = line.operands.at(0);
  const std::string& file = line.operands.at(1);
  std::string query;
  for (const auto& [name, value] : line.options) {
    if (!query.empty()) query.push_back('&');
    query += name == "dry-run" ? std::string("dry_run=true") : name + "=" + queryEscape(value);
  }
  http::Request req;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return failed("import: " + file + ": " + std::strerror(errno));
    std::ostringstream body;
    body << in.rdbuf();
    req.body = std::move(body).str();
  }
  const auto lines = static_cast<std::uint64_t>(std::count(req.body.begin(), req.body.end(), '\n'));
  Service service;
  if (auto r = service.open(readDbPath()); !r) return failed("import: " + r.error().text);
  ProgressLine progress("import", "rows");
  req.method = "POST";
  req.target = "/api/v1/" + records + "/batch" + (query.empty() ? "" : "?" + query);
  req.headers.emplace_back("Content-Type", "text/csv");
  http::Response res;
  service.serve(res, req);
  // The rows are counted as they are stored, all at once: the line shows them at the end.
  progress.update(lines > 0 ? lines - 1 : 0);
  progress.finish();
  if (res.status == 200 || res.status == 422) writeAll(1, res.body);
  if (res.status == 200) return 0;
  return answerFailed("import", res);
}

int runExport(const CommandLine& line) {
  const std::string& records = line.operands.at(0);
  std::string query = "format=csv";
  for (const auto& [name, value] : line.options) query += "&" + name + "=" + queryEscape(value);
  Service service;
  if (auto r = service.open(readDbPath()); !r) return failed("export: " + r.error().text);
  ProgressLine progress("export", "rows");
  StdoutSink sink(progress);
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/" + records + "?" + query;
  http::Response res;
  res.attachSink(&sink);
  service.serve(res, req);
  if (res.status != 200) return answerFailed("export", res);
  // What the handler did not hand over part by part is the end of the answer.
  if (!res.abandoned() && !sink.failed()) sink.write(res.body);
  progress.finish();
  if (sink.failed()) return failed(std::string("export: write: ") + std::strerror(errno));
  if (res.abandoned()) return failed("export: the read failed part way");
  return 0;
}

int runCheck(const CommandLine&) {
  if (onPostgres("check")) return 1;
  const std::string path = readDbPath();
  auto findings = store::IntegrityCheck(path);
  if (!findings) return failed("check: " + path + ": " + findings.error().text);
  if (!findings->empty()) {
    std::printf("integrity: damaged\n");
    for (const std::string& f : *findings) std::printf("  %s\n", f.c_str());
    std::fflush(stdout);
    return failed("check: " + path + " is damaged");
  }
  auto version = store::readSchemaVersion(path);
  if (!version) return failed("check: " + path + ": " + version.error().text);
  const int latest = store::latestSchemaVersion();
  std::printf("integrity: ok\n");
  if (*version > latest) {
    std::printf("schema version: %d (newer than this release's %d; it refuses the file)\n",
                *version, latest);
  } else if (*version < latest) {
    std::printf("schema version: %d (this release upgrades it to %d when it starts)\n", *version,
                latest);
  } else {
    std::printf("schema version: %d (current)\n", *version);
  }
  return 0;
}

}  // namespace vantrel::app
