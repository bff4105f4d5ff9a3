#include "server/diag_endpoint.h"

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>

#include "config/environment.h"
#include "diag/diagnostics.h"
#include "drivers/stage_options.h"
#include "server/body_values.h"
#include "server/job.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {

uint64_t diagnostics_max_px(const JsonValue& body) {
  const std::optional<double> v = body_number(body["max_px"]);
  const uint64_t px = v ? saturate_u64(*v) : 2048;
  return std::max(px, DIAG_ENDPOINT_MIN_PX);
}

bool diagnostics_images(const JsonValue& body) {
  const JsonValue& v = body["images"];
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return v.as_f64() != 0.0;  // NaN counts as true
  return true;
}

std::string report_path_of_output(std::string_view output) {
  // The build names its report this way, so the comparison below matches what it wrote.
  return sibling_path(std::filesystem::path(std::string(output)), "_report.json").string();
}

std::optional<std::vector<std::string>> live_log_for(std::string_view path) {
  std::lock_guard lock(job_mutex());
  const JobState& job = job_state();
  if (!job.report) return std::nullopt;
  const std::string_view output = (*job.report)["output"].str_or("");
  if (report_path_of_output(output) != path) return std::nullopt;
  return job.lines;
}

namespace {

using DiagReply = std::expected<JsonValue, std::string>;

// The exports under way, by report file: a request for one already being written (the page
// reloaded, or a second window, during an export) waits for it and answers with its result,
// where it would have failed at the archive's partial file (PARTIAL_HELD_TEXT).
struct Export {
  std::string path;
  uint64_t max_px = 0;
  bool images = true;
  std::shared_future<DiagReply> done;
};

std::mutex& exports_mutex() {
  static std::mutex m;
  return m;
}

std::list<Export>& exports() {
  static std::list<Export> e;
  return e;
}

DiagReply write_archive(const std::string& path, uint64_t max_px, bool images) {
  std::optional<std::vector<std::string>> log = live_log_for(path);
  auto result = write_diagnostics(std::filesystem::path(path), log, max_px, images, true, flow_options(read_environment()));
  if (!result) return std::unexpected(result.error());
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(result->zip_path, ec);
  const double bytes = ec ? 0.0 : static_cast<double>(size);
  JsonValue out = JsonValue::empty_object();
  out.set_string("path", sanitize_utf8(result->zip_path.string()));
  out.set_f64("size_mb", std::round(bytes / 1e6 * 10.0) / 10.0);
  out.set("seams", std::move(result->summary));
  return out;
}

}  // namespace

std::expected<JsonValue, std::string> api_diagnostics(const JsonValue& body) {
  const std::string path(body["path"].str_or(""));
  // The archive's writer gives the system's text alone for a report it cannot read ("No such
  // file or directory"), which the page would show without saying which file; named here as
  // the preview names it.
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::path(path), missing))
    return std::unexpected(format("file not found: {}", file_name_string(path)));
  if (auto head = read_file_head(std::filesystem::path(path), 0); !head)
    return std::unexpected(format("cannot read {}: {}", file_name_string(path), head.error()));
  const uint64_t max_px = diagnostics_max_px(body);
  const bool images = diagnostics_images(body);
  // One archive per report file, however its path is spelled.
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::path(path), ec).string();
  if (ec) key = path;
  std::shared_future<DiagReply> running;
  std::promise<DiagReply> promise;
  std::list<Export>::iterator mine;
  {
    std::lock_guard lock(exports_mutex());
    auto same = std::find_if(exports().begin(), exports().end(), [&](const Export& e) { return e.path == key; });
    if (same != exports().end()) {
      if (same->max_px != max_px || same->images != images)
        return std::unexpected(format("{}{}", DIAG_EXPORT_BUSY, file_name_string(path)));
      running = same->done;
    } else {
      mine = exports().insert(exports().end(), Export{key, max_px, images, promise.get_future().share()});
    }
  }
  if (running.valid()) return running.get();
  auto forget = [&] {
    std::lock_guard lock(exports_mutex());
    exports().erase(mine);
  };
  DiagReply reply;
  try {
    reply = write_archive(path, max_px, images);
  } catch (...) {
    // Those waiting get the same internal error.
    promise.set_exception(std::current_exception());
    forget();
    throw;
  }
  // The archive's partial file held elsewhere: another process writes this archive (a build
  // with --diagnostics into this output, or another studio's export), not a build of this one.
  if (!reply && reply.error().ends_with(PARTIAL_HELD_TEXT))
    reply = std::unexpected(format("{}{} (by another tessaly process)", DIAG_EXPORT_BUSY, file_name_string(path)));
  promise.set_value(reply);
  forget();
  return reply;
}

}  // namespace tsl
