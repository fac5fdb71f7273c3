#pragma once
// The page's file functions inside the file-access scope. A path is first checked against
// the scope (resolve_scoped_path: canonicalised, it must fit); then it is reached from a
// descriptor of the scope's root folder, one folder at a time, refusing a link at every
// step. A folder inside the scope swapped for a link between the check and the use is not
// followed out of the scope: the call fails instead.
#include <string>

#include "base/outcome.h"
#include "host/capability.h"

namespace kestrun::host {

// Whether something (a link included) is at the path; false too when a folder on the way
// is a link.
bool exists_in_scope(const ScopedPath& path);
// Creates the folder (and, when `recursive`, the missing folders on the way); an existing
// folder is fine. "failed to create directory at path: {} with error: {}".
Status make_folder_in_scope(const ScopedPath& path, bool recursive);
// "failed to open file at path: {} with error: {}", "failed to read file at path: ...".
Result<std::string> read_text_in_scope(const ScopedPath& path);
// Creates (0600) or empties the file and writes it whole; a file with other names too (a
// hard link) is replaced instead, so they keep their content. "failed to write file at
// path: ...".
Status write_text_in_scope(const ScopedPath& path, const std::string& contents);

}  // namespace kestrun::host
