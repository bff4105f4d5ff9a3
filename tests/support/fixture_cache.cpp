/*
 * Builds a script's fixture folder once and shares it among test processes through the system temp
 * folder. The folder name joins the script's stem with a hash of its text, so a changed script
 * usually gets a new folder. When a tool or Python module is missing, the result is an empty path.
 */
#include "support/fixture_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/test_util.h"

namespace tsl::test {

namespace fs = std::filesystem;

fs::path cached_fixture_dir(const std::string& script, std::initializer_list<const char*> tools,
                            const std::string& python_modules) {
  const fs::path source = source_dir() / script;
  const std::string text = read_file_text(source);
  const fs::path dir = fs::temp_directory_path() /
                       ("tsl_fixtures_" + source.stem().string() + "_" + std::to_string(std::hash<std::string>{}(text)));
  std::error_code ec;
  // A folder already built is returned before any tool check, so it is reused even where the tools
  // are now missing.
  if (fs::is_directory(dir, ec)) return dir;
  for (const char* tool : tools)
    if (!have_tool(tool)) return {};
  if (!have_python_modules(python_modules)) return {};
  // Written beside the final name, then renamed: a concurrent test process either wins the
  // rename or finds the folder already there.
  const fs::path work = dir.string() + ".tmp" + std::to_string(getpid());
  fs::remove_all(work, ec);
  auto made = run_command(python3() + " " + shell_quote(source.string()) + " " + shell_quote(work.string()));
  if (made.exit_code != 0) {
    ADD_FAILURE() << script << " failed: " << made.err;
    fs::remove_all(work, ec);
    return {};
  }
  fs::rename(work, dir, ec);
  // When the rename fails, as when another process's folder already stands at `dir`, the scratch
  // copy is dropped and `dir` is still returned.
  if (ec) fs::remove_all(work, ec);
  return dir;
}

fs::path cached_fixture_dir(const std::string& script) {
  return cached_fixture_dir(script, {"cjpeg", "exiftool"}, "numpy tifffile");
}

}  // namespace tsl::test
