#include "platform/win/Registry.h"

#include "platform/win/CaseFold.h"

#include <cstring>

namespace kastelo
{
namespace
{

std::string Fmt(const char* pattern, const std::string& arg)
{
    std::string s(pattern);
    const size_t p = s.find("%s");
    if (p != std::string::npos) s.replace(p, 2, arg);
    return s;
}

bool UnderPolicies(const std::vector<std::string>& path)
{
    return path.size() >= 2 && SameTextFolded(path[0], "Software") && SameTextFolded(path[1], "Policies");
}

std::string JoinPath(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) {
        if (!s.empty()) s += '\\';
        s += n;
    }
    return s;
}

std::string LittleEndianBytes(uint64_t v, int n)
{
    std::string d;
    for (int i = 0; i < n; ++i)
        d += static_cast<char>((v >> (8 * i)) & 0xFF);
    return d;
}

uint64_t FromLittleEndian(const std::string& d)
{
    uint64_t v = 0;
    for (size_t i = d.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(d[i]);
    return v;
}

} // namespace

TRegistry::TRegistry(uint32_t access) : access_(access) {}

TRegistry::~TRegistry()
{
    if (!batches_.empty()) {
        try {
            Commit();
        } catch (...) {
        }
    }
}

void TRegistry::SetRootKey(HKEY root)
{
    CloseKey();
    root_ = root;
}

void TRegistry::CloseKey()
{
    open_ = false;
    writable_ = false;
    path_.clear();
    current_ = Target{};
}

bool TRegistry::Resolve(const std::string& key, Target& t)
{
    std::vector<std::string> names;
    try {
        const bool relative = key.empty() || key.front() != '\\';
        names = SplitKeyPath(relative && open_ ? path_ + "\\" + key : key);
    } catch (const ERegistryException&) {
        lastError_ = ERROR_BAD_PATHNAME;
        return false;
    }
    if (root_ == HKEY_CURRENT_USER)
        t.Hive = HiveAt(UnderPolicies(names) ? HiveKind::UserPolicies : HiveKind::CurrentUser);
    else if (root_ == HKEY_LOCAL_MACHINE)
        t.Hive = HiveAt(HiveKind::LocalMachine);
    else {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    t.Path = std::move(names);
    t.Text = JoinPath(t.Path);
    return true;
}

const RegKeyNode* TRegistry::View(const Target& t, std::shared_ptr<const RegKeyNode>& keep)
{
    for (Batch& b : batches_)
        if (b.Hive == t.Hive) return FindKey(b.Working, t.Path);
    keep = t.Hive->Snapshot();
    return FindKey(*keep, t.Path);
}

void TRegistry::Apply(const std::shared_ptr<TRegistryHive>& hive, const std::function<void(RegKeyNode&)>& op)
{
    if (updateDepth_ == 0) {
        hive->Update(op);
        return;
    }
    Batch* batch = nullptr;
    for (Batch& b : batches_)
        if (b.Hive == hive) batch = &b;
    if (!batch) {
        batches_.push_back(Batch{hive, *hive->Snapshot(), {}});
        batch = &batches_.back();
    }
    op(batch->Working);
    batch->Ops.push_back(op);
}

bool TRegistry::OpenInternal(const std::string& key, bool canCreate, bool write)
{
    Target t;
    if (!Resolve(key, t)) return false;
    if (write && !t.Hive->CanWrite()) {
        lastError_ = ERROR_ACCESS_DENIED;
        return false;
    }
    std::shared_ptr<const RegKeyNode> keep;
    if (!View(t, keep)) {
        if (!canCreate) {
            lastError_ = ERROR_FILE_NOT_FOUND;
            return false;
        }
        const auto path = t.Path;
        Apply(t.Hive, [path](RegKeyNode& root) { EnsureKey(root, path); });
    }
    current_ = std::move(t);
    path_ = current_.Text;
    open_ = true;
    writable_ = write;
    lastError_ = ERROR_SUCCESS;
    return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    const bool write = (access_ & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
    return OpenInternal(key, canCreate, write || canCreate);
}

bool TRegistry::OpenKeyReadOnly(const std::string& key)
{
    return OpenInternal(key, false, false);
}

bool TRegistry::KeyExists(const std::string& key)
{
    Target t;
    if (!Resolve(key, t)) return false;
    std::shared_ptr<const RegKeyNode> keep;
    return View(t, keep) != nullptr;
}

bool TRegistry::CreateKey(const std::string& key)
{
    Target t;
    if (!Resolve(key, t)) return false;
    if (!t.Hive->CanWrite()) {
        lastError_ = ERROR_ACCESS_DENIED;
        return false;
    }
    const auto path = t.Path;
    Apply(t.Hive, [path](RegKeyNode& root) { EnsureKey(root, path); });
    return true;
}

bool TRegistry::DeleteKey(const std::string& key)
{
    Target t;
    if (!Resolve(key, t) || t.Path.empty()) return false;
    std::shared_ptr<const RegKeyNode> keep;
    if (!View(t, keep)) {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (!t.Hive->CanWrite()) {
        lastError_ = ERROR_ACCESS_DENIED;
        return false;
    }
    const auto path = t.Path;
    Apply(t.Hive, [path](RegKeyNode& root) {
        std::vector<std::string> parent(path.begin(), path.end() - 1);
        if (RegKeyNode* p = FindKey(root, parent)) p->RemoveSubKey(path.back());
    });
    if (open_ && current_.Hive == t.Hive && current_.Path.size() >= path.size()) {
        bool below = true;
        for (size_t i = 0; i < path.size() && below; ++i)
            below = SameTextFolded(current_.Path[i], path[i]);
        if (below) CloseKey();
    }
    return true;
}

std::vector<std::string> TRegistry::GetKeyNames()
{
    std::vector<std::string> names;
    if (!open_) return names;
    std::shared_ptr<const RegKeyNode> keep;
    if (const RegKeyNode* k = View(current_, keep))
        for (const RegKeyNode& s : k->SubKeys)
            names.push_back(s.Name);
    return names;
}

bool TRegistry::HasSubKeys()
{
    return !GetKeyNames().empty();
}

std::vector<std::string> TRegistry::GetValueNames()
{
    std::vector<std::string> names;
    if (!open_) return names;
    std::shared_ptr<const RegKeyNode> keep;
    if (const RegKeyNode* k = View(current_, keep))
        for (const RegValue& v : k->Values)
            names.push_back(v.Name);
    return names;
}

std::vector<RegValue> TRegistry::GetValues()
{
    if (!open_) return {};
    std::shared_ptr<const RegKeyNode> keep;
    const RegKeyNode* k = View(current_, keep);
    return k ? k->Values : std::vector<RegValue>{};
}

const RegValue* TRegistry::FindCurrentValue(const std::string& name, std::shared_ptr<const RegKeyNode>& keep)
{
    if (!open_) return nullptr;
    const RegKeyNode* k = View(current_, keep);
    return k ? k->FindValue(name) : nullptr;
}

bool TRegistry::ValueExists(const std::string& name)
{
    std::shared_ptr<const RegKeyNode> keep;
    return FindCurrentValue(name, keep) != nullptr;
}

bool TRegistry::DeleteValue(const std::string& name)
{
    std::shared_ptr<const RegKeyNode> keep;
    if (!FindCurrentValue(name, keep)) return false;
    if (!writable_) {
        lastError_ = ERROR_ACCESS_DENIED;
        return false;
    }
    const auto path = current_.Path;
    Apply(current_.Hive, [path, name](RegKeyNode& root) {
        if (RegKeyNode* k = FindKey(root, path)) k->RemoveValue(name);
    });
    return true;
}

bool TRegistry::GetDataInfo(const std::string& name, TRegDataInfo& info)
{
    info = TRegDataInfo{};
    std::shared_ptr<const RegKeyNode> keep;
    const RegValue* v = FindCurrentValue(name, keep);
    if (!v) return false;
    info.Type = v->Type;
    info.DataSize = static_cast<int>(v->Data.size());
    switch (v->Type) {
    case REG_SZ:
        info.RegData = rdString;
        break;
    case REG_EXPAND_SZ:
        info.RegData = rdExpandString;
        break;
    case REG_DWORD:
        info.RegData = rdInteger;
        break;
    case REG_QWORD:
        info.RegData = rdInt64;
        break;
    case REG_BINARY:
        info.RegData = rdBinary;
        break;
    default:
        info.RegData = rdUnknown;
        break;
    }
    return true;
}

TRegDataType TRegistry::GetDataType(const std::string& name)
{
    TRegDataInfo info;
    return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

int TRegistry::GetDataSize(const std::string& name)
{
    TRegDataInfo info;
    return GetDataInfo(name, info) ? info.DataSize : -1;
}

bool TRegistry::ReadRaw(const std::string& name, RegValue& value)
{
    std::shared_ptr<const RegKeyNode> keep;
    const RegValue* v = FindCurrentValue(name, keep);
    if (!v) return false;
    value = *v;
    return true;
}

std::string TRegistry::ReadString(const std::string& name)
{
    RegValue v;
    if (!ReadRaw(name, v)) return {};
    if (v.Type != REG_SZ && v.Type != REG_EXPAND_SZ) throw ERegistryException(Fmt(kErrDataType, name));
    while (!v.Data.empty() && v.Data.back() == '\0')
        v.Data.pop_back();
    return v.Data;
}

int32_t TRegistry::ReadInteger(const std::string& name)
{
    RegValue v;
    if (!ReadRaw(name, v)) throw ERegistryException(Fmt(kErrGetData, name));
    if (v.Type != REG_DWORD || v.Data.size() != 4) throw ERegistryException(Fmt(kErrDataType, name));
    return static_cast<int32_t>(static_cast<uint32_t>(FromLittleEndian(v.Data)));
}

int64_t TRegistry::ReadInt64(const std::string& name)
{
    RegValue v;
    if (!ReadRaw(name, v)) throw ERegistryException(Fmt(kErrGetData, name));
    if (v.Type == REG_DWORD && v.Data.size() == 4)
        return static_cast<int32_t>(static_cast<uint32_t>(FromLittleEndian(v.Data)));
    if (v.Type != REG_QWORD || v.Data.size() != 8) throw ERegistryException(Fmt(kErrDataType, name));
    return static_cast<int64_t>(FromLittleEndian(v.Data));
}

bool TRegistry::ReadBool(const std::string& name)
{
    return ReadInteger(name) != 0;
}

std::string TRegistry::ReadBinaryData(const std::string& name)
{
    RegValue v;
    if (!ReadRaw(name, v)) throw ERegistryException(Fmt(kErrGetData, name));
    if (v.Type != REG_BINARY) throw ERegistryException(Fmt(kErrDataType, name));
    return v.Data;
}

void TRegistry::WriteRaw(const std::string& name, uint32_t type, const std::string& data)
{
    if (!open_ || !writable_) throw ERegistryException(Fmt(kErrSetData, name));
    const auto path = current_.Path;
    try {
        Apply(current_.Hive, [path, name, type, data](RegKeyNode& root) {
            EnsureKey(root, path).SetValue(name, type, data);
        });
    } catch (const ERegistryException& e) {
        throw ERegistryException(e.Message() + "\r" + Fmt(kErrSetData, name));
    }
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    WriteRaw(name, REG_SZ, value);
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value)
{
    WriteRaw(name, REG_EXPAND_SZ, value);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value)
{
    WriteRaw(name, REG_DWORD, LittleEndianBytes(static_cast<uint32_t>(value), 4));
}

void TRegistry::WriteInt64(const std::string& name, int64_t value)
{
    WriteRaw(name, REG_QWORD, LittleEndianBytes(static_cast<uint64_t>(value), 8));
}

void TRegistry::WriteBool(const std::string& name, bool value)
{
    WriteInteger(name, value ? 1 : 0);
}

void TRegistry::WriteBinaryData(const std::string& name, const std::string& bytes)
{
    WriteRaw(name, REG_BINARY, bytes);
}

void TRegistry::BeginUpdate()
{
    ++updateDepth_;
}

void TRegistry::EndUpdate()
{
    if (updateDepth_ == 0) return;
    if (--updateDepth_ > 0) return;
    Commit();
}

void TRegistry::Commit()
{
    std::vector<Batch> batches = std::move(batches_);
    batches_.clear();
    for (Batch& b : batches) {
        if (b.Ops.empty()) continue;
        b.Hive->Update([&b](RegKeyNode& root) {
            for (const auto& op : b.Ops)
                op(root);
        });
    }
}

} // namespace kastelo
