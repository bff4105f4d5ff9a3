#pragma once
// Fixture files written by a Python script (photos with cjpeg and exiftool, TIFF variants with
// libtiff's tools, ...). Writing them takes a second or two, and CTest runs every test in its
// own process, so the folder is made once per script version and shared through the system's
// temp folder.
#include <filesystem>
#include <initializer_list>
#include <string>

namespace tsl::test {

// The folder the script (a path under the repository, given the folder as its one argument)
// has filled, or empty when one of `tools` or of the space-separated `python_modules` is
// missing. A failing script is a test failure.
std::filesystem::path cached_fixture_dir(const std::string& script, std::initializer_list<const char*> tools,
                                         const std::string& python_modules);

// The photo fixture scripts' folder: they need cjpeg, exiftool, numpy and tifffile.
std::filesystem::path cached_fixture_dir(const std::string& script);

}  // namespace tsl::test
