#pragma once
// The eleven rights of a node of a virtual tree: the one table of their indexes and names.
//
// Indexes address the rights everywhere in the program and on the wire (the administration
// service's rights arrays); the names are used in the configuration keys
// ("FSysMod_Rights_<name>_bool_"), in traces, and by the administration page, which the server
// gives this table as text (RightNamesText) so that the page holds no copy of it.

#include <array>
#include <cstddef>
#include <string>

namespace marlox {

namespace right {
enum : int {
    file_exists = 0,
    file_read = 1,
    file_delete = 2,
    file_append = 3,
    file_write = 4,
    file_show = 5,
    directory_create = 6,
    directory_delete = 7,
    directory_list = 8,
    directory_access = 9,  // decided by the resolution: it may continue below a mapped real folder
    file_create = 10,
    num_rights = 11,
};
}  // namespace right

inline constexpr int kNumRights = right::num_rights;

// By index; the name after the last right is the count's, never a right.
inline constexpr std::array<const char*, kNumRights + 1> kRightNames = {
    "file_exists",      "file_read",        "file_delete",    "file_append",      "file_write",  "file_show",
    "directory_create", "directory_delete", "directory_list", "directory_access", "file_create", "num_rights",
};

// Name of right index 0..10; index 11 gives "num_rights"; anything else null.
constexpr const char* RightName(int index) {
    return index < 0 || index > kNumRights ? nullptr : kRightNames[static_cast<std::size_t>(index)];
}

// The names of the eleven rights in index order, separated by commas ("file_exists,file_read,...").
std::string RightNamesText();

}  // namespace marlox
