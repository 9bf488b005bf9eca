#pragma once
// Databases, folders and the common base of every database object, with their lists.
#include <string>

#include "api/DataList.h"

namespace kastelo
{
class TSekvarClient;
}

namespace kastelo::api
{

inline constexpr const char* kNoFieldsStructureMessage = "Unable to find fields structure.";
inline constexpr const char* kFolderNotFoundPattern = "Folder '%s' does not exist.";
// Options bits of folders and records whose value is the inheritance state of the permissions.
inline constexpr int kInheritanceBits = 0x11;

class TConnection;
class TServer;
class TFolder;
class TDatabase;
class TDbObjectList;
class TFieldList;
class TRecordList;
class TDbAccountList;

std::string FormatMessage1(const char* Pattern, const std::string& Arg);

// Databases, folders and records.
class TDbObject : public TIdItem
{
public:
    TDbObject(TDataList* List, std::string Id, std::string_view CoClassName);

    TDbObjectList& ObjectList() const;
    // The folder or database above the object; none for a database.
    virtual TFolder* ParentFolderObject();
    // The object reached by walking the parent folders up to the top.
    TDatabase* DatabaseObject();

    // 0 to 255: the options bits 0x11 of the object's row (0 for a database).
    virtual int InheritanceState();
    // Whether a permission code (with its scope bits 0x700) may be set on this kind of object.
    virtual bool PermissionApplies(int Code, int Scope)
    {
        (void)Code, (void)Scope;
        return false;
    }
    // A permission id: its low 8 bits are the code, bits 0x700 the scope.
    bool IsPermissionAvailable(int PermissionId);
    // Sends a permissions delta. When the new inheritance state differs from the row's, the row
    // is changed too and goes with it (InheritFrom: the permission parent an inherited state
    // takes). True when the permissions have been sent.
    virtual bool ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom);
    // The accounts with rights on the object, made on first use with the object's inheritance
    // information.
    TDbAccountList* UsersList();
    // Applies the accounts list's changes (the object's rows and its inheritance state).
    virtual void ApplyUsersChanges();
    bool HasOwnChanges() override;
    void CancelOwnChanges() override;
    void ReleaseSubLists() override;
    // The object whose rows apply to this one when it inherits ("" for the database).
    std::string PermissionParentId();

protected:
    ~TDbObject() override;
    // The part of ApplyPermissions shared by folders and records: false when the row changed.
    bool ApplyPermissionsBase(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom);
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TDbAccountList> usersCache_;
};

class TFolder : public TDbObject
{
public:
    TFolder(TDataList* List, std::string Id, std::string_view CoClassName = "Folder");
    std::string ClassName() const override { return "TFolder"; }

    TDbObjectList* Folders();
    TRecordList* Records();
    TFieldList* GetFieldList();
    std::string Path();
    TComPtr<TFolder> FolderByPath(const std::string& FolderPath);
    bool IsDatabase() const;
    // After permissions changed on the folder: the cached sub-lists reload on their next use
    // and their items take the new inheritance information.
    void RefreshChildren();

    bool PermissionApplies(int Code, int Scope) override;
    bool ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom) override;
    void ReleaseSubLists() override;

protected:
    ~TFolder() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TDbObjectList> foldersCache_;
    TComPtr<TRecordList> recordsCache_;
    TComPtr<TFieldList> fieldsCache_;
};

class TDatabase : public TFolder
{
public:
    TDatabase(TDataList* List, std::string Id) : TFolder(List, std::move(Id), "Database") {}
    std::string ClassName() const override { return "TDatabase"; }
    TConnection* ConnectionObject();
    TSekvarClient& Client();
    TFolder* ParentFolderObject() override { return nullptr; }
    int InheritanceState() override { return 0; }
    bool PermissionApplies(int Code, int Scope) override
    {
        (void)Code, (void)Scope;
        return true;
    }

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

// Lists of databases, folders and records.
class TDbObjectList : public TDataListEx
{
public:
    using TDataListEx::TDataListEx;
    // The folder or database whose list this is; none for the database list.
    virtual TFolder* ParentFolder();
    // The database of the list's objects (the parent folder's database).
    virtual TDatabase* Database();
    std::string DatabaseId();
    TSekvarClient& Client();
    // Parameter of the server calls: the parent folder's id, empty when it is the database.
    std::string ParentFolderParam();

protected:
    // The step every database-object list ends its apply with.
    void ApplyPendingUsers();
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TFolderList : public TDbObjectList
{
public:
    explicit TFolderList(TFolder* Parent, std::string_view CoClassName = "FolderList")
        : TDbObjectList(CoClassName, Parent, "folder_id", "folder_name")
    {
    }

protected:
    void LoadData(TClientDataSet& Data) override;
    void ApplyData(TClientDataSet& Data) override;
    void InitNewRecord(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TFolder(this, Id); }
};

class TDatabaseList : public TDbObjectList
{
public:
    explicit TDatabaseList(TServer* Server);
    TServer* Server() const;
    TFolder* ParentFolder() override { return nullptr; }
    TDatabase* Database() override { return nullptr; }

protected:
    void LoadData(TClientDataSet& Data) override;
    void ApplyData(TClientDataSet& Data) override;
    void InitNewRecord(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TDatabase(this, Id); }
};

} // namespace kastelo::api
