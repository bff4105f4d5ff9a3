#pragma once
// Whether a re-render's report was solved from the photos the studio's settings now name.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tsl {

// Why re-rendering with the report at `report_path` would lay its solution onto other photos
// than those it solved, or nothing. A re-render finds a photo's shot by file name when its path
// is not in the report (a result folder moved as a whole); after the page switched to another
// folder holding photos of the same names (an edited copy, a re-flown mission) each of them
// would silently take the other photo's pose and gain, and the new report would replace that
// folder's own. A shot counts as another photo when its file still exists at the path the
// report names and differs from the photo (size, first or last bytes). Photos none of which
// has a shot in the report would reuse nothing and are refused too. A report that cannot be
// read gives nothing here: the build names that fault itself.
std::optional<std::string> reuse_photo_mismatch(const std::filesystem::path& report_path,
                                                std::span<const std::filesystem::path> inputs);

}  // namespace tsl
