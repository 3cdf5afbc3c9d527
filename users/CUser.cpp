#include "users/CUser.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "config/CLoadConfig.h"
#include "users/PasswordDigest.h"
#include "users/VfsCursor.h"

namespace marlox {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Not a hexadecimal digit: the digest then matches no password that anyone can find.
    return 0;
}

}  // namespace

std::string UserSectionName(const std::string& displayName) {
    std::string name = "USER=" + displayName;
    // The header line is not quoted: a quote would open a quoted part and a line break would
    // end the line. The DisplayName key restores the exact name at load.
    for (char& c : name) {
        if (c == '"' || c == '\r' || c == '\n')
            c = '_';
    }
    return name;
}

CUser::CUser() : root_(std::make_shared<VfsNode>()) {}
CUser::~CUser() = default;

bool CUser::HasPassword() const { return false; }
void CUser::SetPassword(const char*) {}
bool CUser::CheckPassword(const char*) const { return false; }
bool CUser::HasRight(const std::string&) const { return false; }
std::shared_ptr<VfsNode> CUser::GetFileSystem() const { return nullptr; }
void CUser::Serialize(CLoadConfig&) {}

std::string CUser::GetDisplayName() const {
    std::lock_guard<std::mutex> lock(lock_);
    return DisplayName;
}

void CUser::SetDisplayName(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    DisplayName = name;
}

std::string CUser::GetUserName() const {
    std::lock_guard<std::mutex> lock(lock_);
    return UserName;
}

void CUser::SetUserName(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    UserName = name;
}

void CUser::SetFileSystem(std::shared_ptr<VfsNode> root) {
    if (!root)
        root = std::make_shared<VfsNode>();
    std::lock_guard<std::mutex> lock(lock_);
    root_.swap(root);
    // The previous tree goes with the last request that still holds it.
}

bool CClassicUser::ComputeDigest(const char* data, size_t length, std::array<uint8_t, kDigestSize>& out) {
    unsigned int size = 0;
    return EVP_Digest(data, length, out.data(), &size, EVP_md5(), nullptr) == 1 && size == kDigestSize;
}

void CClassicUser::SetPassword(const char* password) {
    const bool present = password != nullptr && password[0] != '\0';
    std::string hash;
    if (present) {
        hash = MakePasswordDigest(password);
        // Without a digest the password cannot be stored; keeping the user open would be worse
        // than keeping the old password, so nothing changes.
        if (hash.empty())
            return;
    }
    std::lock_guard<std::mutex> lock(lock_);
    hasPassword = present;
    passwordDigest = {};
    passwordHash = std::move(hash);
}

bool CClassicUser::CheckPassword(const char* password) const {
    std::array<uint8_t, kDigestSize> stored;
    std::string hash;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!hasPassword)
            return UserName.empty();
        stored = passwordDigest;
        hash = passwordHash;
    }
    if (password == nullptr)
        return false;
    // The slow digest is checked without the user's lock.
    if (!hash.empty())
        return PasswordDigestMatches(hash, password);
    std::array<uint8_t, kDigestSize> digest;
    if (!ComputeDigest(password, std::strlen(password), digest))
        return false;
    return CRYPTO_memcmp(digest.data(), stored.data(), kDigestSize) == 0;
}

bool CClassicUser::NeedsPasswordUpgrade() const {
    std::lock_guard<std::mutex> lock(lock_);
    return hasPassword && passwordHash.empty();
}

bool CClassicUser::UpgradePassword(const char* password) {
    std::array<uint8_t, kDigestSize> digest;
    if (password == nullptr || password[0] == '\0' || !ComputeDigest(password, std::strlen(password), digest))
        return false;
    std::string hash = MakePasswordDigest(password);
    if (hash.empty())
        return false;
    std::lock_guard<std::mutex> lock(lock_);
    // Only the MD5 digest that the password matches is replaced: a password changed meanwhile
    // stays as it was set.
    if (!hasPassword || !passwordHash.empty() || CRYPTO_memcmp(digest.data(), passwordDigest.data(), kDigestSize) != 0)
        return false;
    passwordDigest = {};
    passwordHash = std::move(hash);
    return true;
}

bool CClassicUser::HasRight(const std::string& rightName) const { return rightName == "Admin" && GetAdminRight() > 0; }

std::shared_ptr<VfsNode> CClassicUser::GetFileSystem() const {
    std::lock_guard<std::mutex> lock(lock_);
    return root_;
}

int CClassicUser::GetAdminRight() const {
    std::lock_guard<std::mutex> lock(lock_);
    return AdminRight;
}

void CClassicUser::SetAdminRight(int value) {
    std::lock_guard<std::mutex> lock(lock_);
    AdminRight = value;
}

bool CClassicUser::HasStoredPassword() const {
    std::lock_guard<std::mutex> lock(lock_);
    return hasPassword;
}

std::array<uint8_t, CClassicUser::kDigestSize> CClassicUser::GetPasswordDigest() const {
    std::lock_guard<std::mutex> lock(lock_);
    return passwordDigest;
}

std::string CClassicUser::PasswordText() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (!hasPassword)
        return std::string();
    if (!passwordHash.empty())
        return passwordHash;
    char text[2 * kDigestSize + 1];
    for (size_t i = 0; i < kDigestSize; ++i)
        std::snprintf(text + 2 * i, 3, "%2.2X", passwordDigest[i]);
    return std::string(text, 2 * kDigestSize);
}

void CClassicUser::SetPasswordText(const std::string& text) {
    if (IsPasswordDigest(text)) {
        std::lock_guard<std::mutex> lock(lock_);
        hasPassword = true;
        passwordDigest = {};
        passwordHash = text;
        return;
    }
    std::array<uint8_t, kDigestSize> digest{};
    const bool present = text.size() == 2 * kDigestSize;
    if (present) {
        for (size_t i = 0; i < kDigestSize; ++i)
            digest[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    }
    std::lock_guard<std::mutex> lock(lock_);
    hasPassword = present;
    passwordDigest = digest;
    passwordHash.clear();
}

void CClassicUser::Serialize(CLoadConfig& config) {
    if (config.IsWriting()) {
        SerializeSection(config, UserSectionName(GetDisplayName()));
        return;
    }
    std::string displayName, userName, password;
    int adminRight = 0;
    config.ReadString("DisplayName", displayName);
    config.ReadString("UserName", userName);
    config.ReadString("Password", password);
    config.ReadInt("AdminRight", adminRight, 0);
    {
        std::lock_guard<std::mutex> lock(lock_);
        DisplayName = displayName;
        UserName = userName;
        AdminRight = adminRight;
    }
    SetPasswordText(password);
    // The tree is filled before the user is shared with any reader (the load holds the
    // directory's lock), so it may be built in place.
    VfsCursor::SerializeTree(*GetFileSystem(), config);
}

void CClassicUser::SerializeSection(CLoadConfig& config, const std::string& sectionName) {
    std::string displayName, userName;
    int adminRight;
    std::shared_ptr<VfsNode> root;
    {
        std::lock_guard<std::mutex> lock(lock_);
        displayName = DisplayName;
        userName = UserName;
        adminRight = AdminRight;
        root = root_;
    }
    const std::string password = PasswordText();
    config.SelectSection(sectionName);
    config.WriteString("DisplayName", displayName);
    config.WriteString("UserName", userName);
    config.WriteString("Password", password);
    config.ExchangeInt("AdminRight", adminRight, 0);
    VfsCursor::SerializeTree(*root, config);
}

void CopyUser(CUser& source, CUser& target) {
    if (&source == &target)
        return;
    // Copies run in both directions between a live user and its working copy: both locks are
    // taken at once, without an order that could deadlock.
    std::scoped_lock locks(source.lock_, target.lock_);
    auto* classicSource = dynamic_cast<CClassicUser*>(&source);
    auto* classicTarget = dynamic_cast<CClassicUser*>(&target);
    if (classicSource != nullptr && classicTarget != nullptr) {
        classicTarget->AdminRight = classicSource->AdminRight;
        classicTarget->hasPassword = classicSource->hasPassword;
        classicTarget->passwordDigest = classicSource->passwordDigest;
        classicTarget->passwordHash = classicSource->passwordHash;
    }
    target.DisplayName = source.DisplayName;
    target.UserName = source.UserName;
    // The new tree is complete before it is published; the old one lives on in any request
    // that still holds it.
    std::shared_ptr<VfsNode> copy = std::make_shared<VfsNode>(*source.root_);
    target.root_.swap(copy);
}

}  // namespace marlox
