#pragma once
// Reader of the sister product's single-user database files: the container and its header, the
// object tree of folders and records with their values, field definitions, accounts, rights,
// permissions, the changes log, attached files with the file archive part, and custom icons.
// Only reading: these files are never written.
#include "exchange/pwdbase/CryptStream.h"
#include "exchange/pwdbase/IconList.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kastelo
{

// ---- format constants and messages -----------------------------------------------------------

using TPwdSignature = std::array<uint8_t, 6>;
inline constexpr TPwdSignature kTessarySignature = {0xCE, 0x85, 0x16, 0xAB, 0xC1, 0x75};
inline constexpr TPwdSignature kLumaraSignature = {0x12, 0x07, 0xF4, 0xCB, 0x7E, 0x8A};
// 34 characters, then 1A 00.
inline constexpr std::string_view kTextSignature{"Tessaryvaultwardens database file.\x1A\0", 36};

inline constexpr int kPwdOwnVersion = 40001;
inline constexpr int kPwdOwnMajor = 400;
inline constexpr int kMinSupportedVersion = 9500;
inline constexpr int kMaxSupportedVersion = 33737;
// Extended versions accepted after the header (the computed range's lower end up to our own).
inline constexpr int kMinExtendedVersion = 33000;
inline constexpr int kMaxExtendedVersion = kPwdOwnVersion;
// Deepest folder nesting read; deeper trees are refused as damaged.
inline constexpr int kMaxFolderDepth = 256;

inline constexpr std::string_view kInvalidDatabaseSignature = "Invalid database signature.\r%s";
inline constexpr std::string_view kUnsupportedDatabaseVersion = "Unsupported database version: %d.%d";
inline constexpr std::string_view kUnknownItemType = "Unknown item type.";
inline constexpr std::string_view kAccessDenied = "Access denied.";
inline constexpr std::string_view kUserDisabled = "User '%s' is disabled.";
inline constexpr std::string_view kIncorrectAttachmentSize = "Incorrect attachment size.";
inline constexpr std::string_view kDefaultUserName = "Default";
inline constexpr std::string_view kDefaultUserDescription = "Default user rights";
inline constexpr std::string_view kGroupGeneral = "General";
inline constexpr std::string_view kGroupAdvanced = "Advanced";
inline constexpr std::string_view kDescCreated = "Creation date of a record";
inline constexpr std::string_view kDescModified = "Last modification date of a record";
inline constexpr std::string_view kDescExpires = "Expiration date of a record";
inline constexpr std::string_view kDescModifiedBy = "User who made last modification of a record";
inline constexpr std::string_view kNotAvailableText = "******";
inline constexpr std::string_view kDateConversionError = "Error converting date to string: ";

// The expected byte signature: module-wide, Tessaryvaultwardens by default; the import wizard sets
// it before it opens files of the chosen product.
void SetPwdByteSignature(const TPwdSignature& Signature);
TPwdSignature PwdByteSignature();

class EPwdBaseError : public Exception
{
public:
    using Exception::Exception;
};
class EPwdAccessDenied : public EPwdBaseError
{
public:
    EPwdAccessDenied() : EPwdBaseError(std::string(kAccessDenied)) {}
};

// Data types and kinds of fields.
enum TPwdDataType : uint8_t {
    pdtString = 1,
    pdtDateTime = 2,
    pdtInteger = 3,
    pdtFloat = 4,
    pdtGuid = 5,
    pdtBoolean = 6
};
enum TPwdFieldKind : uint8_t {
    pfkText = 0,
    pfkPassword = 1,
    pfkMemo = 2,
    pfkUrl = 3,
    pfkList = 4,
    pfkCreated = 240,
    pfkModified = 241,
    pfkExpires = 242,
    pfkModifiedBy = 243
};
// Item kinds.
inline constexpr uint8_t kItemFolder = 1;
inline constexpr uint8_t kItemRecord = 2;

class TPwdBase;
class TPwdFolder;
class TPwdPassword;
class TPwdItemsList;
class TPwdFieldsList;

// Case-insensitive comparison of names: code points compared after rtl's simple case mapping
// (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic); a byte that is not UTF-8 matches itself.
bool PwdSameText(std::string_view A, std::string_view B);

// Union of right texts: the first ("A" when empty), then each letter of the second ("A" when
// empty) that it lacks.
std::string UniteRights(std::string_view A, std::string_view B);

// ---- permissions -----------------------------------------------------------------------------

struct TPwdPermission {
    TPwdGuid AccountId{};
    std::string Allowed; // code-page bytes
    std::string Denied;
    int64_t ExtensionRef = 0;
};

class TPwdPermissionsList
{
public:
    void LoadFromStream(TCryptStream& S, const TPwdBase& Base);
    int Count() const { return int(fItems.size()); }
    const TPwdPermission& operator[](int Index) const { return fItems.at(std::size_t(Index)); }
    void Clear() { fItems.clear(); }
    void Add(TPwdPermission P) { fItems.push_back(std::move(P)); }
    int64_t ExtensionRef() const { return fExtRef; }

private:
    std::vector<TPwdPermission> fItems;
    int64_t fExtRef = 0;
};

// ---- field definitions -----------------------------------------------------------------------

class TPwdField
{
public:
    explicit TPwdField(TPwdFieldsList* Owner) : fOwner(Owner) {}

    void LoadFromStream(TCryptStream& S, const TPwdBase& Base, int IndexInList);

    uint8_t DataType = pdtString;
    uint8_t Kind = pfkText;
    int32_t FieldId = 0;
    std::string Name;
    int32_t Position = 0;
    uint8_t Visible = 1;
    int32_t Width = 70;
    uint8_t Group = 0;
    std::string Description;
    int32_t Order = 0;
    int32_t Reserved = 0;
    std::string DefaultValue; // neutral form: "." as decimal separator
    std::string ListValues;
    TPwdGuid Uid{};
    int64_t ExtensionRef = 0;

    TPwdFieldsList* Owner() const { return fOwner; }
    // Index of the field in its list.
    int Index() const;
    // The group, limited to the existing group names (stored back when it was beyond them).
    int GetGroup();
    std::string GetDefaultText(const TFormatSettings& Settings = FormatSettings) const;
    // Requires right "A" on the database.
    void SetName(std::string_view Text);
    // Stores a record's value from text (old records).
    void SetAsText(TPwdPassword& Record, std::string_view Text) const;

    // Reads of the value of the record for which the list was last returned (see TPwdPassword::GetFields).
    // GetRaw: false (and zero bytes) when the access check refuses the value.
    bool GetRaw(SecureString& Out) const;
    std::string GetAsText() const;
    bool GetAsBoolean() const;
    TDateTime GetAsDateTime() const;
    double GetAsFloat() const;
    int32_t GetAsInteger() const;

    // Fixed size of a data type; 0 for the length-prefixed ones.
    static int FixedSize(uint8_t DataType);

private:
    friend class TPwdFieldsList;
    TPwdFieldsList* fOwner;
    int fIndex = 0;
};

class TPwdFieldsList
{
public:
    explicit TPwdFieldsList(TPwdFolder* Folder) : fFolder(Folder) {}

    void LoadFromStream(TCryptStream& S, const TPwdBase& Base);
    // The two default group names and the ten predefined fields.
    void CreatePredefined();

    int Count() const { return int(fFields.size()); }
    TPwdField& operator[](int Index) const { return *fFields.at(std::size_t(Index)); }
    TPwdField* FindById(int32_t Id) const;
    TPwdField* FindByKind(uint8_t Kind) const;
    TPwdField* FindByName(std::string_view Name) const;
    // Sorted by group, then order.
    TPwdField& GetSorted(int Index);
    TPwdField* GetTitleField();
    const std::vector<std::string>& GroupNames() const { return fGroups; }
    // Field index by position (-1: none), and visible field indexes by position, compacted.
    int PositionIndex(int Position) const { return fPosIndex.at(std::size_t(Position)); }
    int VisibleIndex(int Position) const { return fVisIndex.at(std::size_t(Position)); }
    int64_t ExtensionRef() const { return fExtRef; }
    TPwdFolder* Folder() const { return fFolder; }

    // The record whose values the fields read.
    TPwdPassword* CurrentRecord() const { return fRecord; }
    void SetCurrentRecord(TPwdPassword* Record) const { fRecord = Record; }

    TPwdField& Add();
    void RebuildPositionIndex();
    void Changed();

private:
    TPwdFolder* fFolder;
    std::vector<std::unique_ptr<TPwdField>> fFields;
    std::vector<std::string> fGroups;
    std::vector<int> fPosIndex;
    std::vector<int> fVisIndex;
    std::vector<TPwdField*> fSorted;
    TPwdField* fTitle = nullptr;
    bool fTitleValid = false;
    int64_t fExtRef = 0;
    mutable TPwdPassword* fRecord = nullptr;
};

// ---- accounts and changes log ----------------------------------------------------------------

class TPwdBaseUser
{
public:
    explicit TPwdBaseUser(TPwdBase* Base) : fBase(Base) {}

    TPwdGuid Id{};
    std::string Name;
    std::string Rights; // empty: all rights; "-": none
    std::string Description;
    uint8_t Kind = 0;       // 0 built-in, 1 and 2 Windows accounts, 3 group
    std::string AccountRef; // SID bytes of Windows accounts
    uint8_t Enabled = 1;
    int64_t ExtensionRef = 0;

    // Unmasked copy of the stored SHA-1 verifier of the password's code-page bytes.
    SecureString GetVerifier() const { return UnmaskedCopy(fVerifier.View()); }
    void SetMaskedVerifier(SecureString Masked) { fVerifier = std::move(Masked); }
    // Compares a 20-byte digest with the verifier in constant time.
    bool VerifierMatches(std::string_view Digest) const;
    const std::vector<TPwdBaseUser*>& GetRelated() const { return fRelated; }
    void AddRelated(TPwdBaseUser* Other);
    bool UsesGroups() const { return Kind != 3 && !fRelated.empty(); }
    const std::string& EffectiveRights() const;
    bool HasRights(std::string_view Letters) const;
    // Allowed with one account only or right "A"; otherwise "Access denied.".
    void SetName(std::string_view Text);
    void SetDescription(std::string_view Text);

private:
    TPwdBase* fBase;
    SecureString fVerifier;
    std::vector<TPwdBaseUser*> fRelated;
    mutable std::string fEffective;
    mutable bool fEffectiveValid = false;
};

class TPwdBaseUsersList
{
public:
    explicit TPwdBaseUsersList(TPwdBase* Base) : fBase(Base) {}
    void LoadFromStream(TCryptStream& S);
    int Count() const { return int(fUsers.size()); }
    TPwdBaseUser& operator[](int Index) const { return *fUsers.at(std::size_t(Index)); }
    TPwdBaseUser* FindById(const TPwdGuid& Id) const;
    TPwdBaseUser* FindByName(std::string_view Name) const;
    void Clear() { fUsers.clear(); }
    TPwdBaseUser& Add();
    int64_t ExtensionRef() const { return fExtRef; }

private:
    TPwdBase* fBase;
    std::vector<std::unique_ptr<TPwdBaseUser>> fUsers;
    int64_t fExtRef = 0;
};

struct TPwdBaseChangeRec {
    TDateTime Time = 0;
    TPwdGuid UserId{};
    uint8_t Action = 0; // 0 created, 1 changed, 2 deleted
    TPwdGuid ItemId{};
    TPwdGuid FolderId{};
    int32_t Subject = 0;   // field id, or -1 name, -2 icon, -3 attached file, -4 field definition
    SecureString OldValue; // masked
    SecureString NewValue; // masked
    std::string Further;
    TPwdGuid ChangeKey{};
    std::string Further2;
    std::string Further3;
    TPwdGuid SubjectId{};
};

class TPwdBaseChangesLog
{
public:
    void LoadFromStream(TCryptStream& S, const TPwdBase& Base);
    int Count() const { return int(fItems.size()); }
    const TPwdBaseChangeRec& operator[](int Index) const { return fItems.at(std::size_t(Index)); }
    void Clear() { fItems.clear(); }

private:
    std::vector<TPwdBaseChangeRec> fItems;
};

// ---- attachments -----------------------------------------------------------------------------

class TPwdFileAttach
{
public:
    TPwdFileAttach(TPwdBase* Base, TPwdPassword* Record) : fBase(Base), fRecord(Record) {}

    TPwdGuid Id{};
    int32_t Size = 0;
    int32_t StoredSize = 0;
    std::string FileName;
    std::string Comment;
    int64_t ExtensionRef = 0;
    // From the index.
    int64_t Offset = -1; // -1: no location
    int32_t HeaderSize = 0;
    uint16_t Member = 0;
    // From the block.
    uint32_t FileAttributes = 0;
    uint64_t CreationTime = 0;  // FILETIME
    uint64_t LastWriteTime = 0; // FILETIME
    bool AttributesLoaded = false;

    TPwdPassword* Record() const { return fRecord; }
    bool HasLocation() const { return Offset >= 0; }
    uint64_t GetCreationTime();
    uint64_t GetLastWriteTime();
    // A stream positioned at the content (the next Size bytes); requires right "S".
    std::unique_ptr<TCryptStream> OpenContent();
    // Extracts the content to Path (replacing a file there), created 0600; sets the stored
    // last-write time. The stored file attributes are not applied.
    void SaveToFile(const std::string& Path);

private:
    std::unique_ptr<TCryptStream> OpenBlock(bool CheckAccess);
    void ReadAttributes(TCryptStream& S, bool Store);
    TPwdBase* fBase;
    TPwdPassword* fRecord;
};

class TPwdFilesList
{
public:
    TPwdFilesList(TPwdBase* Base, TPwdPassword* Record) : fBase(Base), fRecord(Record) {}
    void LoadFromStream(TCryptStream& S, int32_t Count);
    int Count() const { return int(fFiles.size()); }
    TPwdFileAttach& operator[](int Index) const { return *fFiles.at(std::size_t(Index)); }
    int64_t ExtensionRef() const { return fExtRef; }

private:
    TPwdBase* fBase;
    TPwdPassword* fRecord;
    std::vector<std::unique_ptr<TPwdFileAttach>> fFiles;
    int64_t fExtRef = 0;
};

// All attachments of the database (not owned), the archive base and the loaded flag.
class TPwdFilesArchive
{
public:
    void Add(TPwdFileAttach* File) { fFiles.push_back(File); }
    void Clear()
    {
        fFiles.clear();
        fBase = 0;
        fLoaded = false;
    }
    int Count() const { return int(fFiles.size()); }
    TPwdFileAttach& operator[](int Index) const { return *fFiles.at(std::size_t(Index)); }
    // Reads the trailer and the index of the file archive part.
    void LoadIndex(TStream& File, const std::string& FileName);
    int64_t ArchiveBase() const { return fBase; }
    int64_t ArchiveEnd() const { return fEnd; }
    bool Loaded() const { return fLoaded; }

private:
    std::vector<TPwdFileAttach*> fFiles;
    int64_t fBase = 0;
    int64_t fEnd = 0;
    bool fLoaded = false;
};

// ---- web forms -------------------------------------------------------------------------------

struct TAutoFillField {
    std::string ElementName;
    int32_t FieldId = 0;
};
struct TAutoFillFieldsList {
    std::string FormKey;
    std::vector<TAutoFillField> Mappings;
    std::string FormHash;
    int Count() const { return int(Mappings.size()); }
};
class TAutoFillDataList
{
public:
    void LoadFromStream(TCryptStream& S, const TPwdBase& Base);
    int Count() const { return int(fForms.size()); }
    const TAutoFillFieldsList& operator[](int Index) const { return fForms.at(std::size_t(Index)); }

private:
    std::vector<TAutoFillFieldsList> fForms;
};

// ---- the object tree -------------------------------------------------------------------------

class TPwdItem
{
public:
    virtual ~TPwdItem();
    TPwdItem(const TPwdItem&) = delete;
    TPwdItem& operator=(const TPwdItem&) = delete;

    uint8_t Kind() const { return fKind; }
    virtual TPwdBase* GetBase() const;
    TPwdFolder* GetParent() const;
    const TPwdGuid& Id() const { return fId; }
    // The icon index when the item passes the access check, else 0.
    int32_t GetIcon() const;
    int32_t IconIndex() const { return fIcon; }
    bool InheritsPermissions() const { return !fPermissions; }
    // The own list, else the nearest ancestor's (null when none has one).
    const TPwdPermissionsList* GetPermissions() const;
    TPwdPermissionsList* OwnPermissions() { return fPermissions.get(); }
    // All letters required (or, with All false, any one); see the access rules.
    bool CheckAccess(std::string_view Letters, bool All = true) const;
    // Raises "Access denied." when CheckAccess refuses.
    void RequireAccess(std::string_view Letters) const;
    int64_t ItemExtensionRef() const { return fItemExtRef; }

    virtual void LoadFromStream(TCryptStream& S, int Depth) = 0;

protected:
    TPwdItem(uint8_t Kind, TPwdItemsList* Owner);
    void LoadItemPart(TCryptStream& S);
    friend class TPwdBase;
    uint8_t fKind;
    TPwdItemsList* fOwner;
    TPwdGuid fId{};
    int32_t fIcon = 0;
    std::unique_ptr<TPwdPermissionsList> fPermissions;
    int64_t fItemExtRef = 0;
};

class TPwdItemsList
{
public:
    TPwdItemsList(TPwdBase* Base, TPwdFolder* Folder) : fBase(Base), fFolder(Folder) {}
    void LoadFromStream(TCryptStream& S, int Depth);
    int Count() const { return int(fItems.size()); }
    TPwdItem& operator[](int Index) const { return *fItems.at(std::size_t(Index)); }
    TPwdBase* Base() const { return fBase; }
    TPwdFolder* Folder() const { return fFolder; }
    void Clear() { fItems.clear(); }
    int64_t ExtensionRef() const { return fExtRef; }

private:
    TPwdBase* fBase;
    TPwdFolder* fFolder;
    std::vector<std::unique_ptr<TPwdItem>> fItems;
    int64_t fExtRef = 0;
};

class TPwdFolder : public TPwdItem
{
public:
    TPwdFolder(TPwdItemsList* Owner, TPwdBase* Base);
    ~TPwdFolder() override;

    virtual std::string GetName() const { return fName; }
    virtual void SetName(std::string_view Name) { fName = Name; }
    TPwdItemsList& GetItems() { return fItems; }
    const TPwdItemsList& GetItems() const { return fItems; }
    // The own field list, else the nearest ancestor's.
    TPwdFieldsList* GetFields() const;
    bool HasOwnFields() const { return bool(fFields); }
    TPwdFieldsList* OwnFields() const { return fFields.get(); }
    void CreatePredefinedFields();
    // Names below the root, from the top down, joined with "\".
    std::string GetPath() const;
    int32_t SettingValue() const { return fSettingValue; }
    uint8_t SettingFlag() const { return fSettingFlag; }
    int64_t FolderExtensionRef() const { return fFolderExtRef; }

    void LoadFromStream(TCryptStream& S, int Depth) override;

protected:
    void LoadFolderPart(TCryptStream& S, bool IsRoot, int Depth);
    std::string fName;
    std::unique_ptr<TPwdFieldsList> fFields;
    TPwdItemsList fItems;
    int32_t fSettingValue = -1;
    uint8_t fSettingFlag = 0;
    int64_t fFolderExtRef = 0;
};

class TPwdPassword : public TPwdItem
{
public:
    explicit TPwdPassword(TPwdItemsList* Owner);
    ~TPwdPassword() override;

    // The effective field list, which then reads this record's values.
    TPwdFieldsList* GetFields();
    TPwdFilesList& GetAttachments();
    bool HasAttachments() const;
    const TAutoFillDataList& AutoFill() const { return fAutoFill; }
    int64_t RecordExtensionRef() const { return fRecExtRef; }

    void LoadFromStream(TCryptStream& S, int Depth) override;

    // Masked value of the field at Index of the effective list (empty when out of range).
    const SecureString& MaskedValue(int Index) const;
    void SetValue(int Index, std::string_view Clear);

private:
    void ParsePacked(std::string_view Packed, bool ConvertAnsi);
    std::vector<SecureString> fValues;
    TAutoFillDataList fAutoFill;
    std::unique_ptr<TPwdFilesList> fFiles;
    int64_t fRecExtRef = 0;
};

class TPwdBase : public TPwdFolder
{
public:
    // An empty database of our own version with one "Default" account and the predefined fields.
    TPwdBase();
    ~TPwdBase() override;

    TPwdBase* GetBase() const override { return const_cast<TPwdBase*>(this); }
    std::string GetName() const override { return fName; }
    // Requires right "A".
    void SetName(std::string_view Name) override;

    void SetFileName(std::string_view FileName) { fFileName = FileName; }
    const std::string& FileName() const { return fFileName; }
    // Opens and loads the named file with Password (UTF-8; empty reads only name and description).
    void OpenWithPassword(std::string_view Password);
    void Open(std::string_view FileName = {});
    void LoadFromStream(TStream& Stream);
    void Close();
    void ResetUsers();

    const std::string& Description() const { return fDescription; }
    bool HasPassword() const { return !fPassword.empty(); }
    // The clear password that opened the database (else the current one), for attachment blocks.
    SecureString PasswordForBlocks() const;
    uint16_t MajorVersion() const { return fMajor; }
    int32_t Version() const { return fVersion; }
    TDateTime FileTime() const { return fFileTime; }
    const std::string& CipherList() const { return fCipherList; }
    const std::string& CipherListAtOpen() const { return fCipherListAtOpen; }
    bool ReadOnly() const { return fReadOnly; }
    bool OpenedReadOnly() const { return fOpenedReadOnly; }
    bool NameCarriesError() const { return fNameCarriesError; }
    bool Modified() const { return fModified; }
    bool LogChanges() const { return fLogChanges; }
    bool CloseAfterLoad() const { return fCloseAfterLoad; }
    bool FileIsOpen() const { return bool(fFile); }
    int32_t Options() const { return fOptions; }
    const std::vector<std::string>& StringList() const { return fStrings; }
    TMemoryStream& ExtensionStore() { return fStore; }
    bool Loading() const { return fLoading > 0; }
    int64_t TopExtensionRef() const { return fTopExtRef; }

    TPwdBaseUsersList& Users() { return fUsers; }
    const TPwdBaseUsersList& Users() const { return fUsers; }
    const TPwdBaseChangesLog& ChangesLog() const { return fChanges; }
    TIconList& Icons() { return fIcons; }
    TPwdFilesArchive& FilesArchive() { return fArchive; }
    const std::vector<TPwdPassword*>& AllRecords() const { return fAllRecords; }

    // Current user.
    void SetCurrentUser(const TPwdGuid& AccountId);
    const std::string& CurrentUserName() const { return fUserName; }
    const std::string& CurrentUserRights() const { return fUserRights; }
    const std::vector<TPwdGuid>& CurrentUserIds() const { return fUserIds; }
    bool CurrentUserIsDefault() const { return fUserIsDefault; }

    // Setters used after the logon.
    void SetReadOnly(bool Value);
    void SetPassword(std::string_view Password);
    void SetCloseAfterLoad(bool Value);
    void SetLogChanges(bool Value);

    // Injection points: the clock of the back-off and of the open retries; the largest part.
    TPwdBackoff& Backoff() { return fBackoff; }
    void SetMaxPartSize(int64_t Bytes) { fMaxPartSize = Bytes; }
    int64_t MaxPartSize() const { return fMaxPartSize; }

    // Used while loading.
    void AddRecord(TPwdPassword* Record) { fAllRecords.push_back(Record); }
    bool LoadedWithPassword() const { return HasPassword(); }
    void RebuildRootPermissions();

private:
    friend class TPwdItem;
    // The item form of loading is not for the database itself.
    using TPwdFolder::LoadFromStream;
    // False when the version is not supported (and no password is set).
    bool ReadHeaderAndBody(TStream& Stream);
    void ResetCurrentUser();
    std::string ShortFileName() const;

    std::string fFileName;
    TDateTime fFileTime = 0;
    std::unique_ptr<TFileStream> fFile;
    uint16_t fMajor = kPwdOwnMajor;
    int32_t fVersion = kPwdOwnVersion;
    SecureString fPassword;       // masked
    SecureString fPasswordAtOpen; // masked
    std::string fCipherList;
    std::string fCipherListAtOpen;
    std::string fDescription;
    bool fReadOnly = false;
    bool fOpenedReadOnly = false;
    bool fNameCarriesError = false;
    bool fModified = false;
    bool fLogChanges = true;
    bool fCloseAfterLoad = false;
    int32_t fOptions = 0;
    std::vector<std::string> fStrings;
    uint8_t fSettingA = 0, fSettingB = 0, fSettingC = 0;
    std::string fD1, fD2, fD3, fD4;
    int32_t fSettingE = 0, fSettingF = 0;
    int32_t fHeaderValue = 1;
    TPwdBaseUsersList fUsers;
    TPwdBaseChangesLog fChanges;
    TIconList fIcons;
    TPwdFilesArchive fArchive;
    std::vector<TPwdPassword*> fAllRecords;
    std::string fUserName;
    std::string fUserRights;
    std::vector<TPwdGuid> fUserIds;
    bool fUserIsDefault = true;
    TMemoryStream fStore;
    TPwdBackoff fBackoff;
    int64_t fMaxPartSize = kDefaultMaxPartSize;
    int64_t fTopExtRef = 0;
    int fLoading = 0;
};

} // namespace kastelo
