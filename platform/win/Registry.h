#pragma once
// The registry class: keys of the file-backed hives (RegistryHive.h) opened by path under a root
// key, with typed values. Modelled on the registry object the client code expects: a current key,
// relative or absolute ("\...") key paths, read-only or writing access.
//
// Root keys: HKEY_CURRENT_USER (the user's hive; "Software\Policies" and everything below it is
// served by the per-user policy hive, which the user cannot write) and HKEY_LOCAL_MACHINE (the
// machine hive). Other roots open nothing.
//
// Every write is one locked, atomic change of the hive file. Between BeginUpdate and EndUpdate the
// writes collect and EndUpdate applies them together (re-read under the lock, replayed, written
// once); reads in between see the collected changes.
#include "platform/win/RegistryHive.h"
#include "platform/win/WinErrors.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kastelo
{

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Error codes kept in LastError(): platform/win/WinErrors.h.

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary, rdInt64 };

struct TRegDataInfo {
    TRegDataType RegData = rdUnknown;
    uint32_t Type = REG_NONE;
    int DataSize = 0;
};

class TRegistry
{
public:
    static constexpr const char* kErrGetData = "Failed to get data for '%s'";
    static constexpr const char* kErrSetData = "Failed to set data for '%s'";
    static constexpr const char* kErrDataType = "Invalid data type for '%s'";

    explicit TRegistry(uint32_t access = KEY_ALL_ACCESS);
    ~TRegistry(); // applies collected writes (errors are dropped: call EndUpdate to see them)
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return root_; }
    void SetRootKey(HKEY root); // closes the current key
    uint32_t Access() const { return access_; }
    void SetAccess(uint32_t access) { access_ = access; }

    // Opening. Key is relative to the current key unless it starts with "\" or no key is open.
    // OpenKey uses Access(); with CanCreate missing keys are created. False when the key does not
    // exist or the access is refused (LastError tells which). A damaged hive raises.
    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool HasCurrentKey() const { return open_; }
    const std::string& CurrentPath() const { return path_; }
    int LastError() const { return lastError_; }

    // Keys, relative to the current key as for OpenKey. DeleteKey removes the whole tree.
    bool KeyExists(const std::string& key);
    bool CreateKey(const std::string& key);
    bool DeleteKey(const std::string& key);
    std::vector<std::string> GetKeyNames();
    bool HasSubKeys();

    // Values of the current key.
    std::vector<std::string> GetValueNames();
    // Every value of the current key, in creation order, from one reading of the hive.
    std::vector<RegValue> GetValues();
    bool ValueExists(const std::string& name);
    bool DeleteValue(const std::string& name);
    bool GetDataInfo(const std::string& name, TRegDataInfo& info);
    TRegDataType GetDataType(const std::string& name);
    int GetDataSize(const std::string& name); // -1 when absent

    // Typed reads raise ERegistryException ("Invalid data type for '%s'") on a type mismatch;
    // ReadString gives "" for an absent value, the others raise "Failed to get data for '%s'".
    std::string ReadString(const std::string& name);
    int32_t ReadInteger(const std::string& name);
    int64_t ReadInt64(const std::string& name); // REG_QWORD or REG_DWORD
    bool ReadBool(const std::string& name);
    std::string ReadBinaryData(const std::string& name);
    // Raw value (any type); false when absent.
    bool ReadRaw(const std::string& name, RegValue& value);

    // Writes raise ERegistryException ("Failed to set data for '%s'") when no key is open for writing.
    void WriteString(const std::string& name, const std::string& value);
    void WriteExpandString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteInt64(const std::string& name, int64_t value);
    void WriteBool(const std::string& name, bool value);
    void WriteBinaryData(const std::string& name, const std::string& bytes);
    void WriteRaw(const std::string& name, uint32_t type, const std::string& data);

    void BeginUpdate();
    void EndUpdate(); // raises when the collected writes cannot be applied (none of them is then)

private:
    struct Target {
        std::shared_ptr<TRegistryHive> Hive;
        std::vector<std::string> Path;
        std::string Text;
    };
    struct Batch {
        std::shared_ptr<TRegistryHive> Hive;
        RegKeyNode Working;
        std::vector<std::function<void(RegKeyNode&)>> Ops;
    };

    bool Resolve(const std::string& key, Target& t);
    const RegKeyNode* View(const Target& t, std::shared_ptr<const RegKeyNode>& keep);
    const RegValue* FindCurrentValue(const std::string& name, std::shared_ptr<const RegKeyNode>& keep);
    void Apply(const std::shared_ptr<TRegistryHive>& hive, const std::function<void(RegKeyNode&)>& op);
    bool OpenInternal(const std::string& key, bool canCreate, bool write);
    void Commit();

    HKEY root_ = HKEY_CURRENT_USER;
    uint32_t access_;
    bool open_ = false;
    bool writable_ = false;
    std::string path_;
    Target current_;
    int lastError_ = ERROR_SUCCESS;
    int updateDepth_ = 0;
    std::vector<Batch> batches_;
};

} // namespace kastelo
