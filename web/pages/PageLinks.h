#pragma once
// Links into the browsing page: it opens the folder named after its "#", each path segment
// percent-encoded, so that the text can stand in a Location header and the page can decode it.

#include <string>
#include <string_view>

namespace marlox {

// Appends path percent-encoded: every byte except letters, digits, "-", ".", "_", "~" and "/"
// becomes "%" and two upper-case hexadecimal digits.
void AppendEncodedPath(std::string& out, std::string_view path);

// Where a sign-in goes: the browsing page, opened at path when it is an absolute path (the
// sign-in's "path" parameter), else at its start.
std::string SignInLocation(std::string_view path);

// The browsing page opened at a folder of a download's path, already normalised, in one
// canonical form ending with "/" (a trailing "/." names the folder itself).
std::string FolderLocation(std::string_view folder);

}  // namespace marlox
