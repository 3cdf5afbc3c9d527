// libFuzzer target: the LOCK request's body and its Timeout header. Whatever the bytes, a body
// that is accepted keeps an owner that reads back as a DAV: owner element on its own (it is
// placed inside every lockdiscovery answer) and is no longer than a lock keeps, and the seconds
// asked stay within the server's range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/xml/XmlReader.h"
#include "web/dav/Lock.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const int64_t seconds = LockSecondsAsked(bytes, true);
    Check(seconds >= 0 && seconds <= kMaxLockSeconds);

    LockInfo info;
    std::string problem;
    if (!ParseLockInfo(bytes, info, problem)) {
        Check(!problem.empty());
        return 0;
    }
    Check(info.owner.size() <= kMaxLockOwnerBytes);
    if (!info.owner.empty()) {
        XmlDocument owner;
        Check(owner.Parse(info.owner) == XmlDocument::XML_OK);
        Check(owner.Root().Is(kDavNamespace, "owner"));
    }
    return 0;
}
