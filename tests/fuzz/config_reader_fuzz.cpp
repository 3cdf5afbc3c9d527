// libFuzzer target: the reader of config.ini (logical lines, sections, keys, quoted values) and
// the loading of users and their folder trees from it; and for every string value found, the
// promise of CLoadConfig::StringFits: a value it accepts is written and read back unchanged.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "config/CLoadConfig.h"
#include "users/CUserProvider.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The files go to memory (a save flushes its file and folder to the disk, which a disk would
// make the slowest step by far).
std::string TempName(const char* what) {
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        base != nullptr && base[0] != '\0' ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    return folder + "/marlox-fuzz-" + what + "-" + std::to_string(::getpid());
}

bool WriteFile(const std::string& name, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// Removes the file when the run ends (libFuzzer ends with exit, which runs this).
struct RemovedAtExit {
    std::string name;
    ~RemovedAtExit() { ::unlink(name.c_str()); }
};

// A value that StringFits accepts comes back from a saved file as it was.
void CheckRoundTrip(const std::string& value) {
    if (!marlox::CLoadConfig::StringFits("Key", value, 12))
        return;
    static const RemovedAtExit file{TempName("roundtrip")};
    const std::string& name = file.name;
    marlox::CLoadConfig writer;
    writer.OpenWrite(name);
    writer.SelectSection("S");
    writer.WriteString("Key", value, 12);
    writer.WriteString("After", "x");
    writer.Save();
    writer.Close();
    marlox::CLoadConfig reader;
    reader.OpenRead(name);
    reader.SelectSection("S");
    std::string back = "<absent>";
    Check(reader.ReadString("Key", back, nullptr, 12) == 0);
    Check(back == value);
    std::string after;
    Check(reader.ReadString("After", after) == 0 && after == "x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    if (size > 65536)
        return 0;
    static const RemovedAtExit file{TempName("config")};
    const std::string& name = file.name;
    if (!WriteFile(name, data, size))
        return 0;

    CLoadConfig config;
    try {
        config.OpenRead(name);
    } catch (int code) {
        Check(code == ERR_CONFIG_FILE_LINE_TOO_LONG);
        return 0;
    }
    std::vector<std::string> sections;
    config.ListSections("", sections);
    std::vector<std::string> users;
    config.ListSections("USER=", users);
    Check(users.size() <= sections.size());
    for (const std::string& section : sections) {
        if (section.size() > 200)
            continue;
        config.SelectSection(section);
        for (const char* key : {"DisplayName", "UserName", "Password", "admin_password", "FSysMod_Path_"}) {
            std::string value;
            if (config.ReadString(key, value, nullptr, key[0] == 'F' ? 1 : 0) == 0)
                CheckRoundTrip(value);
        }
        int number = 0;
        config.ReadInt("AdminRight", number, 0);
    }

    // What the start-up does with the file: the users and their trees.
    CClassicUserProvider directory;
    {
        std::lock_guard<std::mutex> guard(directory.Mutex());
        directory.Serialize(config);
    }
    Check(directory.GetUserCount() == static_cast<int>(users.size()));
    return 0;
}
