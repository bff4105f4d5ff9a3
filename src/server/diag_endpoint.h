#pragma once
// POST /api/diagnostics: the diagnostics archive of a finished build, written beside the
// report the page names, with the live log of this studio's last build when the report is
// that build's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tsl {

// Frames are never made smaller than this on their longer side.
inline constexpr uint64_t DIAG_ENDPOINT_MIN_PX = 64;

// The request's frame size: "max_px" as a number, boolean or numeric string, saturated to a
// count, at least DIAG_ENDPOINT_MIN_PX; 2048 when missing or unreadable.
uint64_t diagnostics_max_px(const JsonValue& body);
// "images": a number (true unless 0) or a boolean; true otherwise.
bool diagnostics_images(const JsonValue& body);

// The report path a build with this "output" wrote: the final extension replaced by
// "_report.json" (a ".tif" elsewhere in the path stays as it is).
std::string report_path_of_output(std::string_view output);

// The live lines to pack for `path`: the job's lines when the job's report is the one at
// exactly this path, else nothing (the archive then takes the report's own log).
std::optional<std::vector<std::string>> live_log_for(std::string_view path);

// A request for a report whose archive this studio is writing already: with the same frame
// size and images it waits for that export and answers with its result; with others it is
// refused with this text and the report's file name (409). An archive another process is
// writing is refused with this text too, followed by " (by another tessaly process)".
inline constexpr std::string_view DIAG_EXPORT_BUSY = "the diagnostics bundle is being written already for ";

// {path, size_mb, seams}; "file not found: {name}" for a report that is not there (404),
// "cannot read {name}: {system's text}" for one that cannot be read, DIAG_EXPORT_BUSY, else
// write_diagnostics' message.
std::expected<JsonValue, std::string> api_diagnostics(const JsonValue& body);

}  // namespace tsl
