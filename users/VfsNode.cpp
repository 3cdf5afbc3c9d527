/*
 * Copies the nodes of a virtual tree, presets a root's rights and does the text work on virtual
 * and host paths. Normalising runs in stages: IsNormalVfsPath lets a path that needs no work
 * through at once, otherwise SplitVfsPath cuts it into elements, NormalizeVfsElements resolves the
 * dots and JoinVfsElements builds the text again. A leading slash travels through these stages as
 * the element "/", which is how they tell an absolute path from a relative one. The path functions
 * work on text alone and share no state.
 */
#include "users/VfsNode.h"

namespace marlox {

VfsEntry::VfsEntry() { rights[right::directory_access].allowed = true; }

// Recurses through each child's own copy constructor, so the copy shares no node with the source.
// A child pointer is dereferenced here and must not be null.
VfsNode::VfsNode(const VfsNode& other) : VfsEntry(other) {
    for (const auto& [name, child] : other.children)
        children.emplace(name, std::make_unique<VfsNode>(*child));
}

VfsNode& VfsNode::operator=(const VfsNode& other) {
    if (this != &other) {
        // The copy is complete before the old children are released, so other may lie inside this
        // node's own subtree, and an allocation that throws leaves the node unchanged.
        VfsNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void ApplyRootRights(VfsNode& node) {
    for (int i = 0; i < kNumRights; ++i) {
        node.rights[i].mode = VFS_EXPLICIT;
        node.rights[i].allowed = i == right::file_exists || i == right::file_read || i == right::file_show ||
                                 i == right::directory_list || i == right::directory_access;
    }
}

std::vector<std::string> SplitVfsPath(const std::string& path) {
    std::vector<std::string> elements;
    size_t position = 0;
    if (!path.empty() && path[0] == '/') {
        elements.emplace_back("/");
        position = 1;
    }
    while (position < path.size()) {
        size_t slash = path.find('/', position);
        if (slash == std::string::npos) {
            elements.emplace_back(path, position, std::string::npos);
            return elements;
        }
        if (slash > position)
            elements.emplace_back(path, position, slash - position);
        position = slash + 1;
    }
    // The path ended with a slash after at least one name.
    if (elements.size() > 1 || (elements.size() == 1 && elements[0] != "/"))
        elements.emplace_back(".");
    return elements;
}

// The views point into the caller's text, which must outlive their use; a vector passed in again
// keeps its capacity.
void SplitVfsPath(std::string_view path, std::vector<std::string_view>& elements) {
    elements.clear();
    size_t position = 0;
    if (!path.empty() && path[0] == '/') {
        elements.push_back(path.substr(0, 1));
        position = 1;
    }
    while (position < path.size()) {
        const size_t slash = path.find('/', position);
        if (slash == std::string_view::npos) {
            elements.push_back(path.substr(position));
            return;
        }
        if (slash > position)
            elements.push_back(path.substr(position, slash - position));
        position = slash + 1;
    }
    if (elements.size() > 1 || (elements.size() == 1 && elements[0] != "/"))
        elements.emplace_back(".");
}

bool IsNormalVfsPath(std::string_view path) {
    if (path.empty() || path == "/")
        return true;
    size_t position = path[0] == '/' ? 1 : 0;
    for (;;) {
        size_t slash = path.find('/', position);
        const std::string_view element =
            path.substr(position, slash == std::string_view::npos ? slash : slash - position);
        // A trailing slash gives an empty last element here, so "/a/" counts as not normal and
        // goes on to become "/a/.".
        if (element.empty() || element == "." || element == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        position = slash + 1;
    }
}

std::vector<std::string> NormalizeVfsElements(const std::vector<std::string>& elements) {
    std::vector<std::string> result;
    result.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        if (element == "." && i + 1 != elements.size())
            continue;
        // Only a real name can be taken back. "/a/../../b" drops a, then keeps the second ".."
        // because "/" is now last, giving "/../b", so a caller must still refuse a ".." that
        // remains.
        if (element == ".." && !result.empty() && result.back() != "/" && result.back() != "..") {
            result.pop_back();
            continue;
        }
        result.push_back(element);
    }
    return result;
}

std::string JoinVfsElements(const std::vector<std::string>& elements) {
    std::string text;
    for (size_t i = 0; i < elements.size(); ++i) {
        // The root element is itself a slash: "/", "a", "b" give "/a/b", not "//a/b".
        if (i > 0 && !(i == 1 && elements[0] == "/"))
            text += '/';
        text += elements[i];
    }
    return text;
}

std::string NormalizeVfsPath(const std::string& path) {
    if (IsNormalVfsPath(path))
        return path;
    return JoinVfsElements(NormalizeVfsElements(SplitVfsPath(path)));
}

std::string JoinRealPath(const std::string& realPath, const std::string& name) {
    std::string joined;
    joined.reserve(realPath.size() + 1 + name.size());
    joined = realPath;
    AppendRealPath(joined, name);
    return joined;
}

void AppendRealPath(std::string& realPath, std::string_view name) {
    if (!realPath.empty() && realPath.back() != '/' && (name.empty() || name[0] != '/'))
        realPath += '/';
    realPath += name;
}

std::string JoinVirtualPath(const std::string& path, const std::string& name) {
    if (path.empty())
        return name;
    if (path.back() == '/')
        return path + name;
    return path + '/' + name;
}

}  // namespace marlox
