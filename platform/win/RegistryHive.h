#pragma once
// File-backed registry hives.
//
// A hive is a folder holding one text file "hive.reg" and a lock file "hive.lock". Every change
// takes an exclusive flock on the lock file, reads the file again, applies the change and replaces
// the file atomically (temporary file, fsync, rename), so two processes that write at once lose
// nothing. Readers take no lock: the rename guarantees that they see one whole version.
//
// Where the hives live (each folder can be moved by an environment variable, for tests):
//   HKEY_CURRENT_USER   $KASTELO_HKCU_DIR, else $XDG_CONFIG_HOME/kastelo/registry
//                       (else ~/.config/kastelo/registry, the home folder from the passwd entry
//                       when HOME is not set; without a home folder there is no such hive: it
//                       reads as empty and refuses writes). Created 0700, file 0600; a folder
//                       that belongs to another user or is open to others is refused.
//   HKEY_LOCAL_MACHINE  $KASTELO_HKLM_DIR, else /etc/kastelo/registry; maintained by the
//                       administrator and read-only to ordinary users (the folder's permissions).
//   HKEY_CURRENT_USER\Software\Policies
//                       $KASTELO_HKCU_POLICY_DIR, else /etc/kastelo/policies/<uid>: the per-user
//                       policies, kept out of the user's own hive so that the user cannot rewrite
//                       them. At the default place a folder that the (non-root) user could write
//                       is ignored.
//
// File format (UTF-8 text, one item per line; "#" lines and blank lines are ignored):
//   KASTELO-REGISTRY 1
//   [Software\Tolvik\Kastelo]            a key, by its full path ("[]" is the hive's root key)
//   "Server"=sz:"host.example"           REG_SZ
//   "Path"=expand:"$HOME/x"              REG_EXPAND_SZ
//   "Count"=dword:0000001a               REG_DWORD, 8 hex digits
//   "Big"=qword:00000001ffffffff         REG_QWORD, 16 hex digits
//   "Blob"=bin:"Lx%04"                   REG_BINARY, bytes
//   "Other"=type(7):"..."                any other value type, bytes
// Keys nest at most kMaxKeyDepth levels below the root; a deeper key is refused on reading and
// on writing.
// In names and quoted data the bytes below 32, 127, '%', '"', '[' and ']' (and '\' in key names)
// are written as '%' and two hex digits. Keys with values, and keys without subkeys, get a line.
#include "platform/rtl/Exception.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kastelo
{

// Registry value types (the numbers the registry uses).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_QWORD = 11;

// Deepest nesting of keys below a hive's root.
constexpr size_t kMaxKeyDepth = 512;

class ERegistryException : public Exception
{
public:
    using Exception::Exception;
};

struct RegValue {
    std::string Name;
    uint32_t Type = REG_NONE;
    std::string Data; // raw bytes: text without terminator, DWORD/QWORD little-endian

    bool operator==(const RegValue&) const = default;
};

// One key of a hive: its values in creation order and its subkeys in name order (case ignored).
struct RegKeyNode {
    std::string Name;
    std::vector<RegValue> Values;
    std::vector<RegKeyNode> SubKeys;

    RegKeyNode* FindSubKey(std::string_view name);
    const RegKeyNode* FindSubKey(std::string_view name) const;
    RegKeyNode& EnsureSubKey(std::string_view name);
    bool RemoveSubKey(std::string_view name);

    RegValue* FindValue(std::string_view name);
    const RegValue* FindValue(std::string_view name) const;
    void SetValue(std::string_view name, uint32_t type, std::string data);
    bool RemoveValue(std::string_view name);

    bool operator==(const RegKeyNode&) const = default;
};

// Splits "A\B\C" (leading and trailing backslashes ignored) into its names. An empty name in the
// middle ("A\\B") raises ERegistryException.
std::vector<std::string> SplitKeyPath(std::string_view path);

// The key at path below root, or nullptr. EnsureKey raises ERegistryException for a path deeper
// than kMaxKeyDepth.
const RegKeyNode* FindKey(const RegKeyNode& root, const std::vector<std::string>& path);
RegKeyNode* FindKey(RegKeyNode& root, const std::vector<std::string>& path);
RegKeyNode& EnsureKey(RegKeyNode& root, const std::vector<std::string>& path);

// Hive text. ParseHive raises ERegistryException naming the file and line for damaged text.
std::string SerializeHive(const RegKeyNode& root);
RegKeyNode ParseHive(std::string_view text, const std::string& fileName);

enum class HiveKind { CurrentUser, LocalMachine, UserPolicies };

// The folder of a hive, from the environment (see the top of this file).
std::filesystem::path HiveFolder(HiveKind kind);

class TRegistryHive
{
public:
    static constexpr const char* kFileName = "hive.reg";
    static constexpr const char* kLockName = "hive.lock";
    static constexpr std::uintmax_t kMaxFileSize = 64u << 20;

    // newFolderMode/newFileMode apply when the folder or file is created by a write.
    TRegistryHive(std::filesystem::path folder, unsigned newFolderMode, unsigned newFileMode);

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path FileName() const { return folder_ / kFileName; }

    // The hive as it is on disk now (an empty root when there is no file). Raises for a damaged file.
    std::shared_ptr<const RegKeyNode> Snapshot();

    // Locked read-modify-write: change() runs on the current content and may throw to abort;
    // the file is replaced only when the content changed.
    void Update(const std::function<void(RegKeyNode&)>& change);

    // Whether this process may change the hive (folder permissions).
    bool CanWrite() const;

    // Marks the hive as one to be read as empty and never written (an untrusted policy folder).
    void SetIgnored(bool ignored) { ignored_ = ignored; }
    bool Ignored() const { return ignored_; }

    // Marks the hive as the user's own: its folder must be a private folder of this user
    // (owned by the user, mode 0700); missing folders are created 0700.
    void SetPrivate(bool isPrivate) { private_ = isPrivate; }

private:
    std::shared_ptr<const RegKeyNode> Load(const std::string& text);
    bool ReadFileText(std::string& text) const;
    void WriteFileText(const std::string& text) const;
    void CheckFolder() const;

    std::filesystem::path folder_;
    unsigned folderMode_;
    unsigned fileMode_;
    bool ignored_ = false;
    bool private_ = false;
    std::mutex mutex_;
    std::string cachedText_;
    std::shared_ptr<const RegKeyNode> cached_;
};

// The process-wide hive object for a folder (one per folder, so the parse cache is shared).
std::shared_ptr<TRegistryHive> HiveAt(HiveKind kind);

} // namespace kastelo
