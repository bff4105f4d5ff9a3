/*
 * Tests the server's HTTP helpers (percent-decoding, query and Content-Length parsing, JSON reply
 * text, response heads, and the Host, Origin, Sec-Fetch-Site and Accept-Encoding checks), then the
 * connection loop itself. The connection tests run handle_connection in a thread on one end of a
 * Unix socket pair and write several pipelined requests into the other end. They read every reply
 * until the server closes, so they can check reply order and that a faulty request leaves the
 * connection serving the next one.
 */
#include "server/http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "util/error.h"

namespace tsl {
namespace {

TEST(UrlDecode, Cases) {
  struct Case {
    std::string in, out;
  };
  // A "%" without two hex digits after it is kept as it stands, "+" becomes a space, and "%FF", a
  // lone byte that is not valid UTF-8, becomes the replacement character U+FFFD.
  const Case cases[] = {
      {"a%41b", "aAb"}, {"a%4", "a%4"}, {"a%zz", "a%zz"}, {"a+b", "a b"}, {"%FF", "\xEF\xBF\xBD"},
      {"%", "%"},       {"ab%", "ab%"}, {"%2f%2F", "//"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(ParseQuery, FirstKeyWinsAndEmptyPiecesSkipped) {
  // "flag" has no "=", so it maps to an empty value. The "&&" gives an empty piece that adds no
  // key, which leaves 4 keys in all.
  auto q = parse_query("size=200&size=300&flag&&a=1&b=x%20y");
  EXPECT_EQ(q.at("size"), "200");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("a"), "1");
  EXPECT_EQ(q.at("b"), "x y");
  EXPECT_EQ(q.size(), 4u);
}

TEST(ContentLength, Cases) {
  struct Case {
    std::string in;
    uint64_t out;
  };
  // A leading "+" is accepted, while a "-", a blank or any other non-digit gives 0. UINT64_MAX is
  // the largest value that parses; one more overflows and also gives 0.
  const Case cases[] = {{"+3", 3},  {"-5", 0},   {"abc", 0}, {"", 0},     {"+", 0},
                        {"12", 12}, {"1 2", 0}, {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 0}, {"99999999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.in), c.out) << c.in;
}

TEST(ReplyJson, NonFiniteNumbersAreNull) {
  JsonValue v = JsonValue::empty_object();
  v.set_f64("a", std::nan(""));
  v.set_f64s("b", {1.5, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  v.set_str("c", "NaN");
  // JSON has no NaN or Infinity, so reply text writes every non-finite number as null. A string
  // that reads "NaN" stays a string.
  EXPECT_EQ(json_reply_text(v), R"({"a": null, "b": [1.5, null, null], "c": "NaN"})");
  // Files keep the bare words.
  EXPECT_EQ(json_to_string(v), R"({"a": NaN, "b": [1.5, Infinity, -Infinity], "c": "NaN"})");
}

TEST(ReplyHead, LayoutAndPhrases) {
  HttpResponse r;
  r.content_type = "image/png";
  r.body = "xyz";
  r.headers = {{"X-Preview", "{}"}};
  r.cacheable = true;
  // The order is fixed: status, Server, type, length, caching, the three security headers, the
  // response's own headers, then Connection. cacheable gives max-age=3600, and false as the second
  // argument gives keep-alive.
  EXPECT_EQ(response_head(r, false),
            "HTTP/1.1 200 OK\r\nServer: tessaly\r\nContent-Type: image/png\r\nContent-Length: 3\r\n"
            "Cache-Control: max-age=3600\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: " +
                std::string(PAGE_SECURITY_POLICY) + "\r\nX-Preview: {}\r\nConnection: keep-alive\r\n\r\n");
  HttpResponse e = error_response("gone", 500);
  EXPECT_EQ(e.body, R"({"error": "gone"})");
  // 35 characters is exactly the status line up to and including its "\r".
  EXPECT_EQ(response_head(e, true).substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
  EXPECT_NE(response_head(e, true).find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_TRUE(response_head(e, true).ends_with("\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(409), "Conflict");
  // A code without a phrase of its own, such as 418, gets the 500 phrase.
  EXPECT_EQ(reason_phrase(418), "Internal Server Error");
}

TEST(Access, HostAndOrigin) {
  // Host must name the loopback address or localhost, in any letter case, with exactly the
  // server's port.
  EXPECT_TRUE(host_allowed("127.0.0.1:8765", 8765));
  EXPECT_TRUE(host_allowed("LOCALHOST:8765", 8765));
  EXPECT_FALSE(host_allowed("127.0.0.1:8766", 8765));
  EXPECT_FALSE(host_allowed("evil.example:8765", 8765));
  EXPECT_FALSE(host_allowed("127.0.0.1", 8765));
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:9000", 9000));
  EXPECT_TRUE(origin_allowed("http://localhost:9000", 9000));
  EXPECT_FALSE(origin_allowed("null", 9000));
  // Origin must use the http scheme, so https at the same address and port is refused.
  EXPECT_FALSE(origin_allowed("https://127.0.0.1:9000", 9000));
  EXPECT_FALSE(origin_allowed("http://evil.example", 9000));
}

// On port 80 a browser leaves the port out of Host and Origin: the studio refused its own page.
TEST(Access, DefaultPortMayGoUnnamed) {
  const struct {
    std::string_view value;
    uint16_t port;
    bool host, origin;  // as a Host value, as an Origin value
  } cases[] = {
      {"127.0.0.1", 80, true, false},          {"localhost", 80, true, false},
      {"127.0.0.1:80", 80, true, false},       {"http://127.0.0.1", 80, false, true},
      {"http://localhost", 80, false, true},   {"http://127.0.0.1:80", 80, false, true},
      {"127.0.0.1", 8080, false, false},       {"http://127.0.0.1", 8080, false, false},
      {"evil.example", 80, false, false},      {"http://evil.example", 80, false, false},
      {"127.0.0.1:8080", 80, false, false},    {"http://localhost:8080", 80, false, false},
  };
  // On port 80 the port may be left out or given as ":80". A Host value never carries a scheme and
  // an Origin value always must, so each value passes at most one of the two checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " on port " + std::to_string(c.port));
    EXPECT_EQ(host_allowed(c.value, c.port), c.host);
    EXPECT_EQ(origin_allowed(c.value, c.port), c.origin);
  }
}

TEST(Access, FetchSiteAndAcceptEncoding) {
  struct Case {
    std::string_view value;
    bool expected;
  };
  // Only another site's page is foreign; the page itself, typed addresses and curl are not.
  const Case sites[] = {{"cross-site", true}, {"same-site", true}, {" Same-Site ", true},
                        {"same-origin", false}, {"none", false}, {"", false}};
  // The value is trimmed and compared case-insensitively, and an empty header counts as not
  // foreign.
  for (const Case& c : sites) EXPECT_EQ(foreign_fetch_site(c.value), c.expected) << c.value;
  // A gzip token with a q of zero in any spelling is refused, and "x-gzip" is not taken as gzip.
  const Case encodings[] = {{"gzip", true},         {"gzip, deflate, br", true}, {"br;q=1, GZIP;q=0.5", true},
                            {"gzip;q=0", false},    {"gzip; q=0.000", false},    {"x-gzip", false},
                            {"deflate, br", false}, {"", false}};
  for (const Case& c : encodings) EXPECT_EQ(accepts_gzip(c.value), c.expected) << c.value;
}

// Writes the requests into one connection served by handle_connection with the given handler
// and returns every byte the connection wrote back before it closed.
std::string exchange_on_connection(const std::string& requests, const RequestHandler& handler) {
  int fds[2];
  // The failure text matches no reply the tests look for, so a failed socketpair makes them fail.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  // The handler is captured by reference; this is valid because the thread is joined before the
  // function returns.
  std::thread server([fd = fds[0], &handler] { handle_connection(platform::Socket(fd), 8765, handler); });
  std::string got;
  // All requests go in one write before any reply is read. A short write skips the reading, and
  // the test then sees no replies.
  if (::write(fds[1], requests.data(), requests.size()) == static_cast<ssize_t>(requests.size())) {
    char buf[4096];
    // read returns 0 only once the server closes its end, which the "Connection: close" on each
    // test's last request brings about.
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[1]);
  server.join();
  return got;
}

// A fault inside a route becomes a 500 reply and the connection serves the next request.
TEST(Connection, FaultInARouteIsA500AndTheConnectionGoesOn) {
  const std::string got = exchange_on_connection(
      "GET /boom HTTP/1.1\r\n\r\n"
      "GET /text HTTP/1.1\r\n\r\n"
      "PUT /a%20b?a=1&a=2 HTTP/1.1\r\nConnection: close\r\n\r\n",
      [](const HttpRequest& r) -> HttpResponse {
        // A fault raised through internal_error keeps its message, while throwing a non-exception
        // value such as 42 is reported as "unknown fault".
        if (r.path == "/boom") internal_error("index 7 out of range");
        if (r.path == "/text") throw 42;
        // The reply echoes the decoded path ("%20" becomes a space) and the first "a", since the
        // first key wins.
        return error_response(r.method + " " + r.path + " " + query_param(r, "a"), 200);
      });
  size_t first = got.find("HTTP/1.1 500 Internal Server Error\r\n");
  // The reply to the first request, the 500, starts at byte 0.
  EXPECT_EQ(first, 0u);
  EXPECT_NE(got.find(R"({"error": "internal error: index 7 out of range"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"error": "internal error: unknown fault"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"error": "PUT /a b 1"})"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
}

// A "%00" in the target decodes to a NUL byte, which the file calls cut the path at: a request
// for "report.json%00.jpg" would be checked as a JPEG and served the report. Such a target is
// refused before any route sees it, and the connection serves the next request.
TEST(Connection, NulByteInTheTargetIsRefused) {
  const std::string got = exchange_on_connection(
      "GET /api/file?path=/out/r_report.json%00.jpg HTTP/1.1\r\n\r\n"
      "GET /api/file?p%00=1 HTTP/1.1\r\n\r\n"
      "GET /a%00b HTTP/1.1\r\n\r\n"
      "GET /ok?path=%2530 HTTP/1.1\r\nConnection: close\r\n\r\n",
      [](const HttpRequest& r) -> HttpResponse { return error_response("routed " + r.path, 200); });
  size_t refusals = 0;
  // The search restarts one byte past each match, so every refusal is counted once.
  for (size_t at = 0; (at = got.find("HTTP/1.1 400 Bad Request\r\n", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 3u) << got;
  EXPECT_NE(got.find(R"({"error": "bad request: the target holds a NUL byte"})"), std::string::npos) << got;
  // The handler never saw the path holding the NUL byte.
  EXPECT_EQ(got.find("routed /a"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"error": "routed /ok"})"), std::string::npos) << got;
}

}  // namespace
}  // namespace tsl
