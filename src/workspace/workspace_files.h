#pragma once
// The workspace file commands: list a folder, read a file, write a text file, pack files
// into a ZIP archive. Every path must resolve inside the workspace root.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::workspace {

// A file (or an archive) handed to the interface. Serialised in this member order.
struct WorkspaceFileData {
    std::string data_base64;
    std::string filename;
    std::string mime_type;
    uint64_t size = 0;
};
// Takes the data by value: an archive's Base64 text is moved into the JSON, not copied.
ordered_json to_json(WorkspaceFileData data);

// The media type of a file name by its last extension, compared in lower case;
// "application/octet-stream" for any other.
std::string mime_type_for(std::string_view file_name);

// The full paths of the files below `dir_path`, in byte order. Names beginning with "."
// and files named "_task.md" are left out; folders (dot-folders too) are entered once
// each and only when their canonical path lies inside the root; a link to a file is
// listed only when its target lies inside.
Result<std::vector<std::string>> list_workspace_files(const std::string& dir_path);

// A whole file, at most WORKSPACE_MAX_BYTES long.
Result<WorkspaceFileData> read_workspace_file(const std::string& file_path);

// Writes `content` to `file_path`, creating the missing folders. The last component must
// not be a link: the file is opened in its canonical folder and never through a link.
Status write_workspace_text_file(const std::string& file_path, std::string_view content);

// A ZIP archive of the files, built in memory: flat, Deflate, entry time 1980-01-01
// 00:00, mode 0644. Entry names are all different: the first file of a name keeps it, a
// later one becomes the first free "<stem>-<n><.ext>" (n from 1, counted per name).
Result<WorkspaceFileData> zip_workspace_files(const std::vector<std::string>& file_paths,
                                              const std::string& zip_filename);

}  // namespace kestrun::workspace
