#pragma once
// The files GET /api/file may serve: those of builds this studio ran or loaded (the report,
// the previews and the world file), nothing else on the disk.
#include <string>
#include <string_view>

#include "util/json.h"

namespace tsl {

// Allows the report file of a build's report (derived from its "output") and the files it
// names that the page shows.
void allow_report_files(const JsonValue& report);
// Allows a report file that was loaded by path, and the files its report names.
void allow_loaded_report(std::string_view report_path, const JsonValue& report);

bool file_allowed(std::string_view path);

// A result folder moved or copied as a whole still has a report naming the files where the
// build wrote them, and a command-line build names them relative to the folder it ran in.
// An absolute `named` as it stands when that file exists; else its namesake beside the report
// when that one exists; else `named` unchanged.
std::string result_file_beside(std::string_view named, std::string_view report_path);

// Every file the report names ("output", "preview", "seam_file", "surface_file") replaced by
// result_file_beside, so that a moved result opens with its previews.
void relocate_result_files(JsonValue& report, std::string_view report_path);

}  // namespace tsl
