/*
 * Endpoint bodies for the studio's non-GET routes: each takes the request's JSON body and returns
 * either a ready reply or an error message, which the route table turns into 404 or 400. The
 * endpoints that act only when no build runs (run, reset, cache clearing) take job_gate and then
 * test or start the job inside it, so no build can start between the test and the action.
 * api_report checks that a file really is a build report before it lets the page and the file
 * routes use it. clear_cache_files walks the cache's two-hex-digit shard folders and deletes only
 * names shaped like cache entries or their temporary files.
 */
#include "server/post_routes.h"

#include <cctype>
#include <filesystem>

#include "cache/disk_cache.h"
#include "config/settings_argv.h"
#include "meta/meta_reader.h"
#include "pipeline/build_report.h"
#include "pipeline/last_run.h"
#include "server/body_values.h"
#include "server/diag_endpoint.h"
#include "server/dialogs.h"
#include "server/file_access.h"
#include "server/job.h"
#include "server/preview.h"
#include "server/reuse_match.h"
#include "server/scan.h"
#include "server/thumbs.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {
namespace fs = std::filesystem;

namespace {

// Refusal messages; RUNNING_RENDER is what diagnostics_endpoint answers while a build runs.
constexpr std::string_view RUNNING_BUILD = "a build is running - cancel it first";
constexpr std::string_view RUNNING_RENDER = "a render is running";

// The {"ok": true} reply with status 200, shared by reset and cancel.
HttpResponse ok_response() {
  JsonValue out = JsonValue::empty_object();
  out.set_bool("ok", true);
  return json_response(out, 200);
}

// The input paths of the settings: a list's Strings, or a lone String as a list of one.
std::vector<fs::path> input_paths(const JsonValue& settings) {
  // A lone empty String gives an empty list, but inside a list every String is kept, empty ones
  // too; other element types are skipped.
  std::vector<fs::path> paths;
  const JsonValue& input = settings["input"];
  if (input.is_string() && !input.as_string().empty()) paths.emplace_back(input.as_string());
  if (input.is_array())
    for (const JsonValue& v : input.as_array())
      if (v.is_string()) paths.emplace_back(v.as_string());
  return paths;
}

}  // namespace

// Only the members' types are checked, not their values: a report with "images": -1 still passes.
bool is_build_report(const JsonValue& value) {
  return value.is_object() && value["version"].is_string() && value["output"].is_string() &&
         value["images"].is_number() && value["shots"].is_array() && value["config"].is_object();
}

RouteResult api_run(const JsonValue& body) {
  // Placed once, so the reuse check and the argument list see the same settings.
  const JsonValue placed = settings_with_paths_placed(body);
  if (const JsonValue& reuse = placed["reuse"]; reuse.is_string() && !reuse.as_string().empty()) {
    const std::vector<fs::path> inputs = input_paths(placed);
    if (auto mismatch = reuse_photo_mismatch(fs::path(reuse.as_string()), inputs)) {
      // A folder built before has its own result where this build writes: name it, so the
      // user can open it rather than build again.
      if (const JsonValue& output = placed["output"]; output.is_string()) {
        // The report this build would write itself: named only when it differs from the reuse
        // path, exists as a regular file and was solved from the same photos.
        const fs::path own = sibling_path(fs::path(output.as_string()), std::string(REPORT_SUFFIX));
        std::error_code ec;
        if (own != fs::path(reuse.as_string()) && fs::is_regular_file(own, ec) && !reuse_photo_mismatch(own, inputs))
          *mismatch += format(" (its own: {})", own.string());
      }
      return error_response(*mismatch, 409);
    }
  }
  // Built outside the gate, so only start_job runs under it; the list is sent back even when the
  // start is refused.
  std::vector<std::string> argv = settings_to_argv(placed);
  bool started = false;
  {
    std::lock_guard gate(job_gate());
    started = start_job(argv);
  }
  JsonValue out = JsonValue::empty_object();
  out.set_bool("ok", started);
  out.set_strings("argv", std::move(argv));
  if (!started) out.set_str("error", "a build is already running");
  return json_response(out, started ? 200 : 409);
}

RouteResult api_argv(const JsonValue& body) {
  JsonValue out = JsonValue::empty_object();
  out.set_strings("argv", settings_to_argv(settings_with_paths_placed(body)));
  return json_response(out, 200);
}

RouteResult api_reset(const JsonValue&) {
  {
    // The test and the reset under one hold: a build cannot start in between and be wiped.
    std::lock_guard gate(job_gate());
    // job_is_running takes job_mutex while job_gate is held, the order job.h requires.
    if (job_is_running()) return error_response(RUNNING_BUILD, 409);
    reset_job_state();
    clear_last_run();
    clear_preview_slots();
    clear_thumb_cache();
  }
  return ok_response();
}

RouteResult api_cancel(const JsonValue&) {
  // No gate: cancel_job only sets the flag under job_mutex, and when nothing runs the reply is
  // still ok.
  cancel_job();
  return ok_response();
}

RouteResult api_report(const JsonValue& body) {
  std::string path(body["path"].str_or(""));
  std::error_code ec;
  // A failed status check sets `ec` and counts as missing; only the file name is echoed back, not
  // the whole path.
  if (path.empty() || !fs::is_regular_file(fs::path(path), ec)) {
    JsonValue out = JsonValue::empty_object();
    out.set_string("error", format("report not found: {}", file_name_string(path)));
    out.set_bool("missing", true);
    return json_response(out, 404);
  }
  // The read is bounded by DOCUMENT_FILE_LIMIT, and a read failure becomes the route's error
  // message.
  auto bytes = read_whole_file(fs::path(path), DOCUMENT_FILE_LIMIT);
  if (!bytes) return std::unexpected(bytes.error());
  // Invalid UTF-8 is replaced and a byte-order mark dropped before parsing, so such files still
  // load.
  auto value = json_parse(without_byte_order_mark(
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))));
  if (!value) return std::unexpected(value.error());
  // Any other JSON file would be shown to the page and widen what /api/file serves.
  if (!is_build_report(*value)) return std::unexpected(format("not a build report: {}", file_name_string(path)));
  // The report is relocated against its own path before it is allowed and returned.
  relocate_result_files(*value, path);
  allow_loaded_report(path, *value);
  return json_response(*value, 200);
}

namespace {

// A cache entry ("<24 hex>.tslc") or a store's temporary file ("<24 hex>.<pid>.ThreadId<n>.tmp").
bool is_cache_file_name(std::string_view name) {
  // Lowercase hex only: "0123456789abcdef01234567.tslc" matches, the same name in uppercase does
  // not.
  auto hex = [](std::string_view s) {
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  if (name.size() < 24 || !hex(name.substr(0, 24))) return false;
  std::string_view rest = name.substr(24);
  if (rest == ".tslc") return true;
  return rest.size() > 4 && rest.substr(rest.size() - 4) == ".tmp" && rest[0] == '.' &&
         rest.find(".ThreadId") != std::string_view::npos;
}

// isxdigit accepts uppercase too, unlike the file-name test.
bool is_shard_name(std::string_view name) {
  return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
         std::isxdigit(static_cast<unsigned char>(name[1]));
}

}  // namespace

CacheClearResult clear_cache_files(const std::string& dir) {
  CacheClearResult result;
  // Every failure is counted, but only the first one's message is kept.
  auto fail = [&](const fs::path& p, const std::error_code& ec) {
    if (result.failed++ == 0) result.first_error = format("cannot remove {}: {}", p.string(), ec.message());
  };
  for (std::string_view kind : {"features", "decoded"}) {
    fs::path kind_dir = fs::path(dir) / std::string(kind);
    std::error_code ec;
    // symlink_status does not follow links, so a kind folder that is a symbolic link is skipped
    // rather than emptied through the link.
    if (!fs::is_directory(fs::symlink_status(kind_dir, ec))) continue;
    for (fs::directory_iterator shard(kind_dir, ec), end; !ec && shard != end; shard.increment(ec)) {
      const fs::path shard_path = shard->path();
      if (!is_shard_name(shard_path.filename().string())) continue;
      std::error_code sec;
      if (!fs::is_directory(fs::symlink_status(shard_path, sec))) continue;
      // Names are collected first, so nothing is removed from a folder while it is being iterated.
      std::vector<fs::path> files;
      for (fs::directory_iterator f(shard_path, sec), fend; !sec && f != fend; f.increment(sec))
        if (is_cache_file_name(f->path().filename().string())) files.push_back(f->path());
      for (const fs::path& f : files) {
        std::error_code rec;
        // remove returns false with no error when the file is already gone; that is counted
        // neither as removed nor as failed.
        if (fs::remove(f, rec)) {
          ++result.removed;
        } else if (rec) {
          fail(f, rec);
        }
      }
      // The shard folder goes only when nothing else is left in it.
      std::error_code rec;
      // When is_empty fails it returns false and the shard stays; removal errors here are ignored.
      if (fs::is_empty(shard_path, rec)) fs::remove(shard_path, rec);
    }
    // A failure iterating the kind folder counts as one failure.
    if (ec) fail(kind_dir, ec);
    std::error_code rec;
    if (fs::is_empty(kind_dir, rec)) fs::remove(kind_dir, rec);
  }
  return result;
}

RouteResult api_cache_clear(const JsonValue&) {
  CacheClearResult cleared;
  {
    std::lock_guard gate(job_gate());
    if (job_is_running()) return error_response(RUNNING_BUILD, 409);
    // Cleared under the gate, so a build cannot start and write cache files while they are
    // deleted.
    cleared = clear_cache_files(current_cache_dir().string());
  }
  // Read after the gate is released; the reply is 200 even when some removals failed, with "ok"
  // false and the first error.
  CacheDirInfo info = cache_dir_info();
  JsonValue out = JsonValue::empty_object();
  out.set_string("dir", info.dir);
  out.set_u64("files", info.files);
  out.set_f64("gb", info.gb);
  out.set_bool("ok", cleared.failed == 0);
  if (cleared.failed > 0) out.set_string("error", cleared.first_error);
  return json_response(out, 200);
}

// A scan only reads the photos' metadata, so it runs beside a build (a page reloaded during a
// build needs its image list).
RouteResult scan_endpoint(const JsonValue& body) {
  auto scan = api_scan(body);
  // The page shows the reason alone under the folder it names.
  constexpr std::string_view NO_IMAGES = "no images found: ";
  // "no images found: photos" becomes just "photos".
  if (!scan && scan.error().starts_with(NO_IMAGES)) return std::unexpected(scan.error().substr(NO_IMAGES.size()));
  if (!scan) return std::unexpected(scan.error());
  return json_response(*scan, 200);
}

RouteResult preview_endpoint(const JsonValue& body) {
  auto preview = api_preview(body);
  if (!preview) return std::unexpected(preview.error());
  HttpResponse r;
  r.cacheable = false;
  // A successful empty result means this preview was superseded: 204 with no body.
  if (!*preview) {
    r.status = 204;
    r.content_type = "text/plain";
    return r;
  }
  r.status = 200;
  r.content_type = "image/png";
  r.body = std::move((*preview)->png);
  // The metadata goes in a header as compact JSON, with NaN and the infinities written as null.
  r.headers.emplace_back("X-Preview", json_reply_text((*preview)->meta));
  return r;
}

RouteResult diagnostics_endpoint(const JsonValue& body) {
  // Tested without job_gate; only the running build is refused here.
  if (job_is_running()) return error_response(RUNNING_RENDER, 409);
  auto written = api_diagnostics(body);
  // A busy export is answered 409; any other error takes the route table's 404 or 400.
  if (!written && written.error().starts_with(DIAG_EXPORT_BUSY)) return error_response(written.error(), 409);
  if (!written) return std::unexpected(written.error());
  return json_response(*written, 200);
}

RouteResult pick_endpoint(const JsonValue& body) {
  auto picked = api_pick(body);
  if (!picked) return std::unexpected(picked.error());
  return json_response(*picked, 200);
}

RouteResult reveal_endpoint(const JsonValue& body) {
  auto shown = api_reveal(body);
  if (!shown) return std::unexpected(shown.error());
  return json_response(*shown, 200);
}

}  // namespace tsl
