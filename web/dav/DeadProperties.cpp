#include "web/dav/DeadProperties.h"

#include <cerrno>
#include <cstdio>

#include "base/fs/FileProperties.h"

namespace marlox {

namespace {
constexpr std::string_view kPrefix = "user.dav.";
}  // namespace

std::string DeadPropertyKey(const DavPropertyName& name) {
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](std::string_view text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    };
    mix(name.ns);
    mix(std::string_view("\0", 1));
    mix(name.name);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kPrefix) + digits;
}

int ReadDeadProperties(int fd, std::vector<DavDeadProperty>& out) {
    out.clear();
    std::vector<std::string> names;
    int error = fs::ListAttributes(fd, names);
    if (error == ENOTSUP || error == EOPNOTSUPP)
        return 0;
    if (error != 0)
        return error;
    std::string value;
    for (const std::string& key : names) {
        if (key.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        error = fs::GetAttribute(fd, key, value);
        if (error == ENODATA)
            continue;  // removed meanwhile
        if (error != 0)
            return error;
        const size_t first = value.find('\0');
        const size_t second = first == std::string::npos ? first : value.find('\0', first + 1);
        if (second == std::string::npos)
            continue;  // not one of ours
        DavDeadProperty property;
        property.name.ns = value.substr(0, first);
        property.name.name = value.substr(first + 1, second - first - 1);
        property.xml = value.substr(second + 1);
        out.push_back(std::move(property));
    }
    return 0;
}

bool HoldsDeadProperties(const std::vector<std::string>& attributeNames) {
    for (const std::string& name : attributeNames) {
        if (name.compare(0, kPrefix.size(), kPrefix) == 0)
            return true;
    }
    return false;
}

int WriteDeadProperty(int fd, const DavDeadProperty& property) {
    std::string value = property.name.ns;
    value.push_back('\0');
    value += property.name.name;
    value.push_back('\0');
    value += property.xml;
    return fs::SetAttribute(fd, DeadPropertyKey(property.name), value);
}

int RemoveDeadProperty(int fd, const DavPropertyName& name) {
    const int error = fs::RemoveAttribute(fd, DeadPropertyKey(name));
    return error == ENODATA ? 0 : error;
}

}  // namespace marlox
