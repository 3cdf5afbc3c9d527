#pragma once
// CUser and CClassicUser: a user of the server with its login name, password digest,
// administrator level and private virtual file system tree.
//
// Passwords are stored as salted slow digests (users/PasswordDigest.h). A config.ini written by
// an older version holds unsalted MD5 digests (32 hexadecimal digits): such a user still signs
// in, and the sign-in replaces the MD5 digest by the current form (UpgradePassword); until then
// the file's MD5 text is written back as it was read (upper case).
//
// Ownership: users are owned through std::shared_ptr by their directory (CClassicUserProvider);
// a request that keeps a user (the connection's current user) holds its own shared_ptr, so a
// user removed by a save stays valid until the request lets go.
//
// Threads and locks: every accessor takes the user's lock (a plain mutex) for the moment it
// reads or writes, so a request may use a live user without the directory's lock while a save
// copies another user's contents over it. Lock order: a directory's lock before a user's lock;
// CopyUser takes the source's and the target's locks together (std::scoped_lock: copies run
// in both directions between a live user and its working copy, so no fixed order). The tree
// is never changed in place once a user is live: CopyUser replaces it as a whole, and
// GetFileSystem hands out a shared_ptr that keeps the old tree alive for a request still
// reading it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "users/VfsNode.h"

namespace marlox {

class CLoadConfig;

class CUser {
public:
    CUser();
    virtual ~CUser();
    CUser(const CUser&) = delete;
    CUser& operator=(const CUser&) = delete;

    // The base versions are inert.
    virtual bool HasPassword() const;
    // Null or empty: no password.
    virtual void SetPassword(const char* password);
    virtual bool CheckPassword(const char* password) const;
    virtual bool HasRight(const std::string& rightName) const;
    // The root of the user's tree (null for the base). Live users: read only.
    virtual std::shared_ptr<VfsNode> GetFileSystem() const;
    virtual void Serialize(CLoadConfig& config);

    // Unique within the directory; fixed when the user is inserted, before it is shared.
    int Id() const { return id; }
    std::string GetDisplayName() const;
    void SetDisplayName(const std::string& name);
    std::string GetUserName() const;
    void SetUserName(const std::string& name);
    // Replaces the whole tree (a null tree becomes an empty root in the default node state).
    void SetFileSystem(std::shared_ptr<VfsNode> root);

protected:
    friend class CClassicUserProvider;
    friend void CopyUser(CUser& source, CUser& target);

    mutable std::mutex lock_;  // the user's lock
    int id = 0;
    std::string DisplayName;
    std::string UserName;
    std::shared_ptr<VfsNode> root_;
};

class CClassicUser : public CUser {
public:
    static constexpr size_t kDigestSize = 16;

    // HasPassword is not overridden: it answers false for every user, whatever hasPassword
    // holds (the administration lists every user without a password, and the load makes a user
    // with an empty login name the default user).
    // The salted digest of the text's bytes up to its terminating zero; null or empty clears the
    // password. Nothing changes when the digest cannot be computed.
    void SetPassword(const char* password) override;
    // Without a password: true for any text (null included) for the user without a user name
    // (the default user, who signs in by no name), false for a named user, who cannot sign in
    // until a password is set. Otherwise true exactly when the text matches the stored digest
    // (null gives false).
    bool CheckPassword(const char* password) const override;
    // True while the password is stored as an older version's MD5 digest.
    bool NeedsPasswordUpgrade() const;
    // Replaces an MD5 digest that password matches by the current form; true when it did.
    bool UpgradePassword(const char* password);
    // True only for "Admin" (case-sensitive) when AdminRight > 0.
    bool HasRight(const std::string& rightName) const override;
    std::shared_ptr<VfsNode> GetFileSystem() const override;
    // Writes the section "USER=" + DisplayName (with its keys and the tree), or reads the keys
    // of the current section.
    void Serialize(CLoadConfig& config) override;
    // Serialize in the writing direction under a given section name (the directory makes the
    // names unique).
    void SerializeSection(CLoadConfig& config, const std::string& sectionName);

    int GetAdminRight() const;
    void SetAdminRight(int value);
    bool HasStoredPassword() const;
    std::array<uint8_t, kDigestSize> GetPasswordDigest() const;
    // "Password" key text: the digest's text, or an older MD5 digest as 32 upper-case hex
    // digits, or empty without a password.
    std::string PasswordText() const;
    // A digest's text, or 32 hex digits (either case) of an MD5 digest; anything else clears it.
    void SetPasswordText(const std::string& text);

    // MD5 (OpenSSL EVP) of length bytes; false when the digest cannot be computed.
    static bool ComputeDigest(const char* data, size_t length, std::array<uint8_t, kDigestSize>& out);

private:
    friend void CopyUser(CUser& source, CUser& target);

    int AdminRight = 0;
    bool hasPassword = false;
    std::array<uint8_t, kDigestSize> passwordDigest{};  // the MD5 digest, while passwordHash is empty
    std::string passwordHash;                           // the current form (PasswordDigest.h)
};

// "USER=" + displayName with every double quote, CR and LF replaced by '_' (a header line of
// config.ini cannot hold them).
std::string UserSectionName(const std::string& displayName);

// Copies every field but the id, with a deep copy of the tree; takes both users' locks
// together. Copying a user onto itself does nothing.
void CopyUser(CUser& source, CUser& target);

}  // namespace marlox
