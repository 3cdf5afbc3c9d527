// libFuzzer target: the reader of language files (entries "identifier = "text"" among any other
// bytes) into both message catalogues, and the check that keeps a translation only when its
// printf conversions are those of the English text: every message the catalogues then give is
// formatted with the English text's arguments.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/FileDescriptor.h"
#include "messages/MessageCatalog.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

// The conversions of a text, each as its letters ("d", "ls", "s"), "%%" left out.
std::string Conversions(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p != '\0' && std::strchr("-+ #0'I123456789.*$", *p) != nullptr)
            ++p;
        while (*p != '\0' && std::strchr("hlLqjzZt", *p) != nullptr)
            out += *p++;
        if (*p == '\0')
            break;
        out += *p;
        out += ',';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    static const bool initialised = [] {
        InitCatalogs();
        // Reports of refused entries go to standard output: kept out of the fuzzer's way.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        Check(null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0);
        ::close(null);
        return true;
    }();
    (void)initialised;
    // The file lives in memory, read through its /proc name as the server reads a path.
    const marlox::FileDescriptor file(::memfd_create("language", MFD_CLOEXEC));
    Check(file.IsOpen());
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(file.Get(), data + written, size - written);
        Check(n > 0);
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file.Get());
    CMessageCatalog* const both[] = {&CoreCatalog, &HttpCatalog};
    const int loaded = LoadMessageFileInto(path.c_str(), both, 2);
    Check(loaded == 0 || size == 0);
    for (CMessageCatalog* catalog : both) {
        for (int number = 0; number < catalog->Count(); ++number) {
            const char* text = catalog->GetMessage(number);
            const char* english = catalog->BuiltInText(number);
            Check(text != nullptr && english != nullptr);
            Check(Conversions(text) == Conversions(english));
        }
    }
    for (CMessageCatalog* catalog : both)
        catalog->ClearTranslations();
    return 0;
}
