#pragma once
// Turning the user's input paths (files and folders) into the list of photo files.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tsl {

// The image files (jpg, jpeg, tif, tiff, dng in any case) directly inside `folder`, links
// followed, sub-folders not entered, sorted by path order; macOS resource-fork companions
// ("._" names) are no image files. A folder that cannot be listed gives nothing.
std::vector<std::filesystem::path> list_image_files(const std::filesystem::path& folder);

// Each input in order: a folder contributes its listing; anything else (a file, or a path
// that does not exist) is kept unchanged when its extension is an image one, so that a
// missing photo is reported by the reader instead of vanishing.
std::vector<std::filesystem::path> scan_inputs(std::span<const std::filesystem::path> inputs);

// Whether scan_inputs would give at least one path that exists; a folder is read only up to its first
// photo, so that the check before a build does not list every folder the build lists again.
bool names_any_photo(std::span<const std::filesystem::path> inputs);

// Why `inputs` give no photo to read, for the first input that explains it: "folder not found:
// {path}" ("file not found: {path}" when its name has an extension), "folder is empty: {path}", "cannot list folder {path}: {system's text}", "no photos
// (JPEG, DNG, TIFF) in {path}" or "not a photo (JPEG, DNG, TIFF): {path}". Empty when every
// input would give photos (they were all excluded, say). The fixes differ: a misspelt path, a
// copy that has not happened yet, a folder of other files.
std::string no_images_reason(std::span<const std::filesystem::path> inputs);

// The first input that begins with "-", is more than that one character and names nothing on
// disk: an option word the command line took for an input ("-o=out.tif", "-oout.tif", a
// number left over after a list option). Such a word was read as a photo that is missing, or
// dropped for its extension, and the build wrote its mosaic to the default output instead.
// Empty when there is none.
std::string option_like_input(std::span<const std::filesystem::path> inputs);

// The entries of the input folders named like image files that are no regular files (folders,
// dangling or looping links, FIFOs, devices), folder by folder in path order: the listing
// leaves them out, and the metadata stage names each one.
std::vector<std::filesystem::path> odd_photo_entries(std::span<const std::filesystem::path> inputs);

// Paths compare component by component, each component by its bytes, so separator style and
// doubled separators do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A text that is equal for exactly the paths that `same_path` calls equal, for hashing.
std::string path_identity(const std::filesystem::path& path);

}  // namespace tsl
