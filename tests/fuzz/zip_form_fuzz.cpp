// libFuzzer target: what the ZIP download reads of its request: the "<name>" elements of a
// script's body, the fields of a form's body (URL-encoded), the named paths of a selection, the
// entry names they give and the check that keeps every entry inside the folder it is extracted
// to, and the Content-Disposition of a form's archive.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/CWebZip.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

// Every element between "/" or "\\" is a plain name.
bool Extracts(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            const std::string_view element = name.substr(start, i - start);
            // A final "/" marks a folder.
            if (element.empty() && i == name.size() && i > 0 && name[i - 1] == '/')
                return true;
            if (element.empty() || element == "." || element == "..")
                return false;
            start = i + 1;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using marlox::CWebZip;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const std::string& name : CWebZip::FindNames(body)) {
        Check(!name.empty() && name.find('<') == std::string::npos);
        Check(body.find("<name>" + name + "</name>") != std::string_view::npos);
        const std::string entry = CWebZip::EntryName(name, "sub/x.txt");
        if (CWebZip::IsSafeEntryName(entry))
            Check(Extracts(entry));
    }
    std::string folder;
    std::vector<std::string> items;
    CWebZip::ParseForm(body, folder, items);
    const std::vector<std::string> named = CWebZip::SelectionNames(folder, items);
    std::string base = folder;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    for (const std::string& path : named) {
        // Each named path is the folder itself or a plain name inside it.
        Check(path.compare(0, base.size(), base) == 0);
        if (path != folder) {
            const std::string name = path.substr(path.rfind('/') + 1);
            Check(path.rfind('/') == base.size());
            Check(!name.empty() && name != "." && name != "..");
        }
        const std::string entry = CWebZip::EntryName(path, std::string());
        if (CWebZip::IsSafeEntryName(entry))
            Check(Extracts(entry));
    }
    if (folder.empty() || folder.front() != '/')
        Check(named.empty());
    (void)CWebZip::IsFormType(body);
    // The header value holds no line break, whatever the folder's name.
    const std::string disposition = CWebZip::ContentDisposition(folder);
    Check(disposition.find_first_of("\r\n") == std::string::npos);
    Check(disposition.compare(0, 11, "attachment;") == 0);
    return 0;
}
