#include "http/body/FileSink.h"

#include <algorithm>

namespace marlox {

bool FileSink::write(std::string_view bytes) {
    uint64_t at = offset_;
    while (!bytes.empty()) {
        // Pieces of at most 1 GiB: the file's writes count in 32 bits.
        const auto count = static_cast<uint32_t>(std::min<size_t>(bytes.size(), size_t{1} << 30));
        if (file_.WriteAt(bytes.data(), count, at) != count)
            return false;
        at += count;
        bytes.remove_prefix(count);
    }
    offset_ = at;
    return true;
}

}  // namespace marlox
