/*
 * Dispatches the studio's HTTP requests. A fixed table pairs each method and path with a handler.
 * route_request finds the entry, checks the content type of JSON-only routes, parses and screens a
 * POST body, and turns the handler's result into a response. The get and post adapters give every
 * handler the one signature the table stores, each dropping the argument its handler does not
 * take. Paths not in the table go to static assets for GET and HEAD, and to a not-found reply for
 * any other method.
 */
#include "server/routes.h"

#include <algorithm>

#include "server/get_routes.h"
#include "server/page_files.h"
#include "server/thumbs.h"
#include "util/text.h"

namespace tsl {
namespace {

template <HttpResponse (*F)(const HttpRequest&)>
RouteResult get(const HttpRequest& request, const JsonValue&) {
  return F(request);
}

template <RouteResult (*F)(const JsonValue&)>
RouteResult post(const HttpRequest&, const JsonValue& body) {
  return F(body);
}

// find_route scans this table in order, so a path listed twice under one method only ever reaches
// its first entry. The third field marks routes whose requests must carry a JSON content type.
constexpr Route ROUTES[] = {
    {"GET", "/", false, get<serve_page>},
    {"GET", "/index.html", false, get<serve_page>},
    {"GET", "/favicon.png", false, get<serve_favicon>},
    {"GET", "/favicon.ico", false, get<serve_favicon>},
    {"GET", "/api/job", false, get<api_job_route>},
    {"GET", "/api/info", false, get<api_info>},
    {"GET", "/api/perf", false, get<api_perf>},
    {"GET", "/api/file", false, get<api_file>},
    {"GET", "/api/cache", false, get<api_cache>},
    {"GET", "/api/thumb", false, get<api_thumb>},
    {"POST", "/api/run", true, post<api_run>},
    {"POST", "/api/scan", true, post<scan_endpoint>},
    {"POST", "/api/argv", true, post<api_argv>},
    {"POST", "/api/pick", true, post<pick_endpoint>},
    {"POST", "/api/reset", true, post<api_reset>},
    {"POST", "/api/cancel", true, post<api_cancel>},
    {"POST", "/api/reveal", true, post<reveal_endpoint>},
    {"POST", "/api/report", true, post<api_report>},
    {"POST", "/api/preview", true, post<preview_endpoint>},
    {"POST", "/api/cache_clear", true, post<api_cache_clear>},
    {"POST", "/api/diagnostics", true, post<diagnostics_endpoint>},
};

HttpResponse reply_of(RouteResult result) {
  if (result) return std::move(*result);
  // An error whose text begins with "file not found" becomes a 404. Every other handler error
  // becomes a 400 carrying its text.
  return error_response(result.error(), result.error().starts_with("file not found") ? 404 : 400);
}

// A \u0000 in a body's text would cut a path at the file calls after the route checked the whole
// text (its extension, its folder), so such a body reaches no handler.
bool holds_nul_text(const JsonValue& value) {
  if (value.is_string()) return value.as_string().find('\0') != std::string::npos;
  if (value.is_array())
    return std::ranges::any_of(value.as_array(), [](const JsonValue& item) { return holds_nul_text(item); });
  if (value.is_object())
    return std::ranges::any_of(value.as_object(), [](const JsonMember& member) {
      return member.first.find('\0') != std::string::npos || holds_nul_text(member.second);
    });
  return false;
}

}  // namespace

std::span<const Route> studio_routes() { return ROUTES; }

const Route* find_route(std::string_view method, std::string_view path) {
  // HEAD shares the GET entries, and every method other than GET or HEAD is looked up among the
  // POST entries.
  const std::string_view kind = method == "GET" || method == "HEAD" ? "GET" : "POST";
  for (const Route& r : ROUTES)
    if (r.method == kind && r.path == path) return &r;
  return nullptr;
}

bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view v = *value;
  // Parameters after a semicolon are dropped and the rest is trimmed and compared
  // case-insensitively, so "Application/JSON; charset=utf-8" is accepted.
  v = trim_unicode(v.substr(0, v.find(';')));
  return to_lower_ascii(v) == "application/json";
}

HttpResponse route_request(const HttpRequest& request) {
  const Route* route = find_route(request.method, request.path);
  if (!route) return request.method == "GET" || request.method == "HEAD" ? serve_asset(request) : not_found_response();
  if (route->json_only && !is_json_content_type(request.content_type))
    return error_response("requests must be sent as application/json", 415);
  JsonValue body = JsonValue::empty_object();
  if (route->method == "POST" && !request.body.empty()) {
    auto parsed = json_parse(sanitize_utf8(request.body));
    // A body that fails to parse leaves the empty object in place, so the handler sees its fields
    // as missing rather than the request being refused here.
    if (parsed) body = std::move(*parsed);
    if (holds_nul_text(body)) return error_response("bad request: the body holds a NUL byte", 400);
  }
  return reply_of(route->handler(request, body));
}

}  // namespace tsl
