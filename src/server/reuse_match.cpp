#include "server/reuse_match.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include "pipeline/input_scan.h"
#include "pipeline/reuse_report.h"
#include "util/files.h"
#include "util/json.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {
namespace fs = std::filesystem;

namespace {

// Bytes compared at each end of two photos of one size: an edit re-encodes the pixels or
// rewrites the metadata, which changes the head or the tail; reading whole flights twice
// before a re-render starts would cost seconds per hundred photos.
constexpr std::streamsize END_BYTES = 64 * 1024;

bool read_at(std::ifstream& in, std::streamoff at, std::vector<char>& bytes) {
  in.seekg(at);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<size_t>(in.gcount()) == bytes.size();
}

// Whether two files hold the same photo: the same file, or copies of one size whose ends match.
bool same_photo(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const uintmax_t size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  const std::streamsize n = static_cast<std::streamsize>(std::min<uintmax_t>(size, END_BYTES));
  std::vector<char> ba(static_cast<size_t>(n)), bb(static_cast<size_t>(n));
  for (const std::streamoff at : {std::streamoff{0}, static_cast<std::streamoff>(size) - n}) {
    if (!read_at(fa, at, ba) || !read_at(fb, at, bb) || ba != bb) return false;
  }
  return true;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> reuse_photo_mismatch(const fs::path& report_path, std::span<const fs::path> inputs) {
  auto text = read_text_file(report_path, DOCUMENT_FILE_LIMIT);
  if (!text) return std::nullopt;
  auto report = json_parse(*text);
  if (!report) return std::nullopt;
  const JsonValue& shots = (*report)["shots"];
  const std::vector<fs::path> photos = scan_inputs(inputs);
  bool any_shot = false;
  for (const fs::path& photo : photos) {
    const JsonValue* shot = find_shot(shots, photo);
    any_shot = any_shot || shot != nullptr;
    if (shot == nullptr || !(*shot)["path"].is_string()) continue;
    const fs::path solved((*shot)["path"].as_string());
    if (solved.string() == sanitize_utf8(photo.string()) || !is_file(solved) || !is_file(photo)) continue;
    if (same_photo(photo, solved)) continue;
    return format("the result to re-render was solved from {}, not from {} - build this folder, or open its own result, "
                  "before a re-render",
                  solved.string(), photo.string());
  }
  // Not one photo in the report: the re-render would reuse nothing and come out at the
  // metadata placement under the name of a re-render.
  if (!any_shot && !photos.empty() && shots.is_array() && !shots.as_array().empty())
    return format("the result to re-render was solved from other photos: none of {} is in {} - build this folder, "
                  "or open its own result, before a re-render",
                  inputs.size() == 1 ? inputs[0].string() : format("{} inputs", inputs.size()),
                  file_name_string(report_path.native()));
  return std::nullopt;
}

}  // namespace tsl
