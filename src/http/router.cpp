/*
 * Stores routes as lists of segments and picks one for each request by path first and method
 * second. serve() redirects an unclean path, splits and decodes a clean one, finds the most
 * specific matching shape, and then looks for the method among the routes of that shape. It ends
 * in a handler call or in the router's own 301, 404 or 405, which the gate may replace. Register
 * routes before serving starts, since serve() reads the list without a lock.
 */
#include "http/router.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace vantrel::http {

namespace {

// "{}" counts as a wildcard with an empty name; a lone "{" is a literal.
bool isWildcard(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Calls fn(segment, isLast) for each "/"-separated segment after the leading slash.
template <class Fn>
void forEachSegment(std::string_view path, Fn&& fn) {
  // `path` must not be empty, or substr throws. "/" yields one empty segment, and "/a/" yields "a"
  // and then an empty last one.
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      fn(rest, true);
      return;
    }
    if (!fn(rest.substr(0, slash), false)) return;
    rest.remove_prefix(slash + 1);
  }
}

// True when `path` is not its own clean form: it lacks the leading slash, or has an empty
// segment before the last one ("//"), or a "." or ".." segment.
bool needsCleaning(std::string_view path) {
  // Tested first because forEachSegment() needs a leading character to skip.
  if (path.empty() || path.front() != '/') return true;
  bool dirty = false;
  forEachSegment(path, [&](std::string_view seg, bool last) {
    // An empty last segment is only a trailing slash, which is a clean path.
    if ((seg.empty() && !last) || seg == "." || seg == "..") dirty = true;
    return !dirty;
  });
  return dirty;
}

void plainTextError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

// Works on bytes, so "é" in UTF-8 becomes "%C3%A9". "%" is ASCII and passes through, so existing
// escapes are not escaped twice. The loop variable is unsigned because a negative char would index
// outside `kHex`.
std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Quotes are escaped as well because redirect() puts the result inside an href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The query is carried over unchanged, so cleaning the path doesn't lose it. Methods other than
// GET and HEAD get no link page.
void redirect(Response& res, const Request& req, std::string url) {
  if (!req.rawQuery.empty()) {
    url.push_back('?');
    url += req.rawQuery;
  }
  res.status = 301;
  res.setHeader("Location", hexEscapeNonAscii(url));
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

// One segment of the request path: its raw text, and its decoded value when it had escapes.
struct PathSegment {
  // A view into the request's path, which must stay unchanged while the segments are in use.
  std::string_view raw;
  std::string decoded;
  bool escaped = false;
  // False after a malformed escape; such a segment matches no route, so the request ends as a 404.
  bool valid = true;

  // The view is made on each call because a stored one into `decoded` could dangle when the vector
  // of segments grows and moves its strings.
  std::string_view value() const { return escaped ? std::string_view(decoded) : raw; }
};

}  // namespace

// At the first difference exactly one side is a wildcard, so `b` being it means `a` is the
// literal. "/items/batch" against "/items/{id}" differs at index 1 and gives true. Equal shapes
// give false both ways.
bool Router::moreSpecific(const Route& a, const Route& b) {
  for (std::size_t i = 0; i < a.wildcard.size() && i < b.wildcard.size(); ++i) {
    if (a.wildcard[i] != b.wildcard[i]) return b.wildcard[i];
  }
  return false;
}

// Wildcard names and literal texts are not compared, so serve() also has to check that the route
// matches the path.
bool Router::sameShape(const Route& a, const Route& b) {
  return a.wildcard == b.wildcard;
}

// Decodes once only: "%2541" becomes "%41", not "A". "+" stays as it is. On failure `out` holds
// the part decoded so far.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" fails here, while "%41" goes on to give 4 * 16 +
    // 1 = 65, "A".
    if (i + 2 >= in.size()) return false;
    int hi = hexDigitValue(in[i + 1]);
    int lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Builds the result segment by segment; until the final step `out` ends in a slash only when it is
// the root. "/a//b/../c/" grows to "/a/b", falls back to "/a", becomes "/a/c" and regains its
// slash as "/a/c/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment; ".." at the root stays at the root.
      if (out.size() > 1) {
        auto slash = out.rfind('/');
        // When the only slash is the leading one, as in "/a", it is kept so the result stays
        // absolute.
        out.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// A pattern without a blank has an empty method and answers every method.
void Router::handle(std::string_view pattern, HandlerFn fn) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  // Guarantees the leading slash that forEachSegment() skips; a pattern path without one is
  // registered as "/".
  if (path.empty() || path.front() != '/') path = "/";
  forEachSegment(path, [&](std::string_view seg, bool) {
    // Literals are later compared with decoded request segments, so write them unescaped in
    // patterns.
    r.segments.emplace_back(seg);
    r.wildcard.push_back(isWildcard(seg));
    return true;
  });
  r.fn = std::move(fn);
  routes_.push_back(std::move(r));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

void Router::serve(Response& res, Request& req) const {
  // Asked only on the way to one of the router's own answers; a matched route runs without it.
  // With no gate set, every request passes.
  auto passesGate = [&] { return !gate_ || gate_(res, req); };
  if (needsCleaning(req.path)) {
    if (!passesGate()) return;
    redirect(res, req, cleanPath(req.path));
    return;
  }

  std::vector<PathSegment> segs;
  segs.reserve(8);
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // single segment "a/b".
  forEachSegment(req.path, [&](std::string_view raw, bool) {
    PathSegment& s = segs.emplace_back();
    s.raw = raw;
    if (raw.find('%') != std::string_view::npos) {
      s.escaped = true;
      s.valid = percentDecode(raw, s.decoded);
    }
    return true;
  });

  auto matches = [&](const Route& r) {
    if (r.segments.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const PathSegment& s = segs[i];
      if (!s.valid) return false;
      if (isWildcard(r.segments[i])) {
        // Keeps "/items/" from matching "/items/{id}" with an empty id.
        if (s.value().empty()) return false;
      } else if (r.segments[i] != s.value()) {
        return false;
      }
    }
    return true;
  };

  // The path picks its patterns first: of the patterns that match it, only the most specific
  // ones (at the first segment where two differ, a literal beats a wildcard) are looked at,
  // and the method then decides among them.
  const Route* best = nullptr;
  // Only a strictly more specific route replaces `best`, so among equal shapes the first
  // registered stays.
  for (const Route& r : routes_) {
    if (matches(r) && (!best || moreSpecific(r, *best))) best = &r;
  }

  const Route* chosen = nullptr;
  const Route* getForHead = nullptr;
  std::vector<std::string_view> allowed;
  for (const Route& r : routes_) {
    if (!best || !sameShape(r, *best) || !matches(r)) continue;
    // The first route in registration order that takes the method wins, so a duplicate registered
    // later is never reached.
    if (r.method.empty() || r.method == req.method) {
      chosen = &r;
      break;
    }
    // Only remembered here, so that a route which takes HEAD itself wins even if it is registered
    // after the GET one.
    if (req.method == "HEAD" && r.method == "GET" && !getForHead) getForHead = &r;
    allowed.push_back(r.method);
  }
  if (!chosen) chosen = getForHead;

  if (!chosen) {
    if (!passesGate()) return;
    // A matching path either chose a route or left its method here, so an empty list means that no
    // pattern matched.
    if (allowed.empty()) {
      plainTextError(res, 404, "404 page not found");
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) {
      allowed.push_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    // unique drops only adjacent duplicates, hence the sort. Routes for POST and GET end up as
    // "GET, HEAD, POST".
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (std::string_view m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.setHeader("Allow", allow);
    plainTextError(res, 405, "Method Not Allowed");
    return;
  }

  req.params.clear();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = chosen->segments[i];
    if (!isWildcard(seg)) continue;
    // Drops the braces, so "{id}" is stored as "id", and copies the value because `segs` ends with
    // this call.
    req.params.emplace_back(std::string(seg.substr(1, seg.size() - 2)),
                            std::string(segs[i].value()));
  }
  // A view into the stored route: adding routes while a request still uses it could leave it
  // dangling.
  req.pattern = chosen->pattern;
  chosen->fn(res, req);
}

}  // namespace vantrel::http
