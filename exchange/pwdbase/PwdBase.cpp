// The sister database container: header, versions, the open and load sequence and the current user.
#include "exchange/pwdbase/PwdBase.h"

#include "platform/rtl/CodePage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kastelo
{

namespace
{

// The lock is created on first use, so it is ready even for calls made during static
// initialisation. Signature() hands out a bare reference and must be used only while this lock is
// held.
std::mutex& SignatureLock()
{
    static std::mutex lock;
    return lock;
}
TPwdSignature& Signature()
{
    static TPwdSignature signature = kTessarySignature;
    return signature;
}

// Number of tries with the first open mode; Open adds one read-only try after them.
constexpr int kOpenAttempts = 3;
constexpr uint32_t kOpenRetryDelay = 100; // ms

std::string BaseName(const std::string& Path)
{
    const auto p = Path.find_last_of('/');
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// "(major div 100).((major mod 100) div 10)", then ".(version mod 1000)" when that is not 0.
std::string VersionText(int Major, int Version)
{
    // Major 400 with version 40001 gives "4", then "0", then "1" from 40001 mod 1000: "4.0.1".
    std::string t = IntToStr(Major / 100);
    t += '.';
    t += IntToStr((Major % 100) / 10);
    if (Version % 1000 != 0) {
        t += '.';
        t += IntToStr(Version % 1000);
    }
    return t;
}

} // namespace

void SetPwdByteSignature(const TPwdSignature& Value)
{
    std::lock_guard<std::mutex> g(SignatureLock());
    Signature() = Value;
}

// Returns a copy made under the lock, so a load keeps comparing with one signature even if another
// thread sets a new one.
TPwdSignature PwdByteSignature()
{
    std::lock_guard<std::mutex> g(SignatureLock());
    return Signature();
}

// The database is its own base and root folder. The account must exist before
// RebuildRootPermissions, which copies its id and rights.
TPwdBase::TPwdBase() : TPwdFolder(nullptr, this), fUsers(this)
{
    fId = NewPwdGuid();
    ResetUsers();
    CreatePredefinedFields();
    ResetCurrentUser();
    RebuildRootPermissions();
}

TPwdBase::~TPwdBase()
{
    // Stays raised to the end, so Loading() is true while the tree is torn down. Items are cleared
    // here because fItems belongs to the base class and would otherwise outlive the members of
    // this class.
    ++fLoading;
    fItems.Clear();
    fFile.reset();
}

void TPwdBase::SetName(std::string_view Name)
{
    RequireAccess("A");
    fName = Name;
}

// Leaves one account with empty rights, which means all rights. It gets a new id on each call, so
// ids kept from before no longer match.
void TPwdBase::ResetUsers()
{
    fUsers.Clear();
    TPwdBaseUser& u = fUsers.Add();
    u.Id = NewPwdGuid();
    u.Name = kDefaultUserName;
    u.Description = kDefaultUserDescription;
}

void TPwdBase::ResetCurrentUser()
{
    fUserName.clear();
    fUserRights.clear();
    fUserIds.assign(1, TPwdGuid{});
    fUserIsDefault = true;
}

// Gives the root one permission entry per account. Rights are copied, so later changes to the
// accounts show up only after another call.
void TPwdBase::RebuildRootPermissions()
{
    fPermissions = std::make_unique<TPwdPermissionsList>();
    for (int i = 0; i < fUsers.Count(); ++i) {
        TPwdPermission p;
        p.AccountId = fUsers[i].Id;
        p.Allowed = fUsers[i].Rights;
        fPermissions->Add(std::move(p));
    }
}

// Prefers the password the file was opened with: after SetPassword the blocks in the file are
// still encrypted under the old one.
SecureString TPwdBase::PasswordForBlocks() const
{
    return UnmaskedCopy(fPasswordAtOpen.empty() ? fPassword.View() : fPasswordAtOpen.View());
}

std::string TPwdBase::ShortFileName() const
{
    return BaseName(fFileName);
}

void TPwdBase::OpenWithPassword(std::string_view Password)
{
    // Set before Open, which uses HasPassword to choose the share mode and to decide whether
    // errors are thrown or written into the name.
    fPassword = MaskedCopy(Password);
    try {
        Open();
        // Taken only after success, so a failed open leaves no copies behind.
        fPasswordAtOpen = fPassword;
        fCipherListAtOpen = fCipherList;
    } catch (...) {
        Close();
        throw;
    }
}

void TPwdBase::Open(std::string_view FileName)
{
    // Reset here because files with a major version below 198 do not store this flag.
    fCloseAfterLoad = false;
    if (!FileName.empty()) fFileName = FileName;
    fReadOnly = fOpenedReadOnly = false;
    fFile.reset();
    // Linux has no share modes: the file is opened for reading in both modes.
    std::unique_ptr<TFileStream> file;
    std::string error;
    // Each failed try is followed by a pause, so a file that stays locked costs about 300 ms
    // before the read-only try.
    for (int attempt = 0; attempt < kOpenAttempts && !file; ++attempt) {
        try {
            file = std::make_unique<TFileStream>(
                fFileName, fmOpenRead | (HasPassword() ? fmShareDenyWrite : fmShareDenyNone));
        } catch (const Exception& e) {
            error = e.Message();
            fBackoff.Clock.Sleep(kOpenRetryDelay);
        }
    }
    if (!file) {
        fReadOnly = fOpenedReadOnly = true;
        try {
            file = std::make_unique<TFileStream>(fFileName, fmOpenRead | fmShareDenyNone);
        } catch (const Exception& e) {
            error = e.Message();
        }
    }
    if (!file) {
        fReadOnly = false;
        // With a password the caller gets an exception; without one the error becomes part of the
        // displayed name and the call returns normally.
        if (HasPassword()) {
            fPassword.WipeBuffer();
            fNameCarriesError = false;
            throw EFOpenError(error);
        }
        fNameCarriesError = true;
        fName = ShortFileName() + " (" + error + ")";
        return;
    }
    struct stat st;
    // Asks the open handle rather than the path, so the time belongs to the file being read even
    // if the path is replaced meanwhile. 0 means unknown.
    fFileTime = ::fstat(file->Handle(), &st) == 0 ? UTCToLocal(UnixToDateTime(st.st_mtim.tv_sec)) : 0;
    try {
        LoadFromStream(*file);
    } catch (...) {
        fPassword.WipeBuffer();
        throw;
    }
    // Must follow LoadFromStream, which empties the archive list when it starts.
    if (HasPassword() && fMajor >= 212) {
        try {
            fArchive.LoadIndex(*file, fFileName);
        } catch (const std::exception&) {
            // A damaged index does not fail the open. All offsets are reset, so no attachment
            // keeps a location from a half-read index.
            for (int i = 0; i < fArchive.Count(); ++i)
                fArchive[i].Offset = -1;
        }
    }
    // In every other case the local stream closes the file when this method returns.
    if (HasPassword() && !fReadOnly && !fCloseAfterLoad) fFile = std::move(file);
}

// Drops content, passwords and the open file but keeps the name, file name, versions and accounts.
// The archive and fAllRecords hold plain pointers to objects owned by the tree, so they are
// emptied before fItems.
void TPwdBase::Close()
{
    ++fLoading;
    ResetCurrentUser();
    fPassword.WipeBuffer();
    fPasswordAtOpen.WipeBuffer();
    fArchive.Clear();
    fAllRecords.clear();
    fItems.Clear();
    fFile.reset();
    fModified = false;
    fIcons.Clear();
    fStrings.clear();
    fStore.Clear();
    --fLoading;
}

void TPwdBase::LoadFromStream(TStream& Stream)
{
    ++fLoading;
    // Runs on every way out, exceptions included, so the counter is always lowered and the root
    // permissions match the accounts that are left.
    struct Leave {
        TPwdBase& b;
        ~Leave()
        {
            --b.fLoading;
            b.RebuildRootPermissions();
        }
    } leave{*this};
    fArchive.Clear();
    fAllRecords.clear();
    fItems.Clear();
    fModified = false;
    // Remembers that the name already carries an error text, so that a repeated failure does not
    // append a second one.
    const bool hadError = fNameCarriesError;
    bool complete = false;
    try {
        complete = ReadHeaderAndBody(Stream);
    } catch (const std::exception& e) {
        // Nothing of a half-read tree is kept, and accounts read from the file give way to the
        // built-in one.
        fArchive.Clear();
        fAllRecords.clear();
        fItems.Clear();
        ResetUsers();
        ResetCurrentUser();
        if (HasPassword()) throw;
        if (!hadError) fName = (fName.empty() ? ShortFileName() : fName) + " (" + e.what() + ")";
        fNameCarriesError = true;
        return;
    }
    // An incomplete read has already set the flag and the name itself.
    if (complete) fNameCarriesError = false;
}

bool TPwdBase::ReadHeaderAndBody(TStream& Stream)
{
    uint8_t head[36];
    Stream.ReadBuffer(head, 6);
    const TPwdSignature sig = PwdByteSignature();
    if (std::memcmp(head, sig.data(), 6) != 0) {
        // Not the byte signature: go back and compare the same place with the longer text
        // signature.
        Stream.Seek(-6, soCurrent);
        Stream.ReadBuffer(head, 36);
        if (std::memcmp(head, kTextSignature.data(), 36) != 0)
            throw EPwdBaseError(Format(kInvalidDatabaseSignature, {fFileName}));
    }
    uint8_t w[2];
    Stream.ReadBuffer(w, 2);
    fMajor = uint16_t(w[0] | (w[1] << 8));
    // Major times 100, plus a second number from major 220 on: 337 and 37 give 33737, the highest
    // value accepted here.
    fVersion = fMajor * 100;
    if (fMajor >= 220) {
        Stream.ReadBuffer(w, 2);
        fVersion += uint16_t(w[0] | (w[1] << 8));
    }
    if (fVersion < kMinSupportedVersion || fVersion > kMaxSupportedVersion) {
        std::string fmt(kUnsupportedDatabaseVersion);
        // VersionText can return three parts, so the two number places become one text place. The
        // message must keep containing "%d.%d", or replace throws.
        fmt.replace(fmt.find("%d.%d"), 5, "%s");
        const std::string message = Format(fmt, {VersionText(fMajor, fVersion)});
        fName = ShortFileName() + " (" + message + ")";
        fModified = false;
        fNameCarriesError = true;
        if (HasPassword()) throw EPwdBaseError(fName);
        return false;
    }
    // These header numbers are read from the plain stream, before the decrypting stream exists.
    auto readInt = [&]() {
        uint8_t b[4];
        Stream.ReadBuffer(b, 4);
        return int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                       (uint32_t(b[3]) << 24));
    };
    // Versions from 23000 on have the id here, majors from 199 up to that version have it in step
    // 12, and older files leave the current id unchanged.
    if (fVersion >= 23000) Stream.ReadBuffer(fId.data(), 16);
    fHeaderValue = fVersion >= 22000 ? readInt() : 1;
    if (fVersion >= 33000) {
        const int32_t extended = readInt();
        // The extended version steers every later gate: only versions we know are accepted.
        if (extended < kMinExtendedVersion || extended > kMaxExtendedVersion) {
            // 41000 is reported as 4.1: 41000 / 10000 is 4, and 41 mod 10 is 1.
            const std::string message =
                Format(kUnsupportedDatabaseVersion, {extended / 10000, (extended / 1000) % 10});
            fName = ShortFileName() + " (" + message + ")";
            fNameCarriesError = true;
            if (HasPassword()) throw EPwdBaseError(fName);
            return false;
        }
        // From here on fVersion can exceed what fMajor suggests, so the gates on the two are not
        // interchangeable.
        fVersion = extended;
    }

    SecureString password = UnmaskedCopy(fPassword.View());
    TCryptStream s(&Stream, false, true, {}, password.View());
    // Version 23000 itself is still read as code-page text, although its header already has the
    // id.
    s.SetUtf8(fVersion > 23000);
    s.SetBufferMode(fMajor <= 210 ? 1 : 2);
    s.SetExtensionStore(&fStore);
    s.SetBackoff(&fBackoff);
    s.SetMaxPartSize(fMaxPartSize);
    password.WipeBuffer();

    // The steps below follow the order of the file. Each read must happen exactly for the versions
    // that store it, or everything after it is read from the wrong place.
    fName = s.ReadString(true);                                        // 1
    fCipherList = s.CipherList();                                      // 2
    fDescription = fMajor >= 195 ? s.ReadString(true) : std::string(); // 3
    if (fMajor >= 160) {
        fUsers.LoadFromStream(s);                         // 4
        fSettingA = s.ReadByte(false);                    // 5
        fChanges.LoadFromStream(s, *this);                // 6
        fFields = std::make_unique<TPwdFieldsList>(this); // 7
        fFields->LoadFromStream(s, *this);
    } else {
        // Files before accounts existed keep the built-in "Default" account (all rights).
        ResetUsers();
        fChanges.Clear();
    }
    // Also runs for majors 160 to 179, which have just read a field list in step 7.
    if (fMajor < 180) CreatePredefinedFields();                     // 8
    if (fMajor >= 170) fLogChanges = s.ReadByte(false) != 0;        // 9
    if (fMajor >= 196) fSettingB = s.ReadByte(false);               // 10
    if (fMajor >= 198) fCloseAfterLoad = s.ReadByte(false) != 0;    // 11
    if (fMajor >= 199 && fVersion < 23000) fId = s.ReadGuid(false); // 12
    if (fMajor >= 215) {                                            // 13
        fSettingC = s.ReadByte(false);
        fD1 = s.ReadString(false);
        fD2 = s.ReadString(false);
        fD3 = s.ReadString(false);
    }
    if (fMajor >= 219) fIcons.LoadFromStream(s, fVersion); // 14
    if (fVersion >= 22000) {                               // 15
        fD4 = s.ReadString(false);
        fSettingE = s.ReadInt(false);
        fSettingF = s.ReadInt(false);
        fOptions = s.ReadInt(false);
    }
    if (fVersion > 23000) { // 16
        // The block is opened and closed for every version above 23000, even when it holds no
        // string list that is read here.
        s.BeginBlock();
        fStrings.clear();
        if (fVersion >= 40000 && kPwdOwnVersion >= 40000) {
            TStringList lines;
            lines.SetText(s.ReadString(false));
            for (int i = 0; i < lines.Count(); ++i)
                fStrings.push_back(lines[i]);
        }
        s.EndBlock(fTopExtRef);
    }
    LoadFolderPart(s, true, 0); // 17
    // Changed only after the tree is read, so the records are loaded under the earlier type.
    if (fMajor <= 197)          // 18
        if (TPwdFieldsList* fields = GetFields())
            if (TPwdField* f = fields->FindByKind(pfkModifiedBy)) f->DataType = pdtString;
    if (fUsers.Count() == 0) // 19
        ResetCurrentUser();
    else
        SetCurrentUser(fUsers[0].Id);
    return true;
}

void TPwdBase::SetCurrentUser(const TPwdGuid& AccountId)
{
    // An id that matches no account closes the whole database instead of raising an error.
    TPwdBaseUser* u = fUsers.FindById(AccountId);
    if (!u) {
        Close();
        return;
    }
    // The first account may be used even when disabled. For others the check comes before any
    // assignment, so a refusal leaves the previous user in place.
    const bool first = &fUsers[0] == u;
    if (!first && !u->Enabled) throw EPwdBaseError(Format(kUserDisabled, {u->Name}));
    fUserName = u->Name;
    fUserRights = u->EffectiveRights();
    // The own id comes first, followed by the related ids without repeats.
    fUserIds.assign(1, u->Id);
    if (u->UsesGroups())
        for (const TPwdBaseUser* r : u->GetRelated())
            if (std::find(fUserIds.begin(), fUserIds.end(), r->Id) == fUserIds.end())
                fUserIds.push_back(r->Id);
    fUserIsDefault = first;
}

void TPwdBase::SetReadOnly(bool Value)
{
    fReadOnly = Value;
    // Setting true leaves fOpenedReadOnly alone; setting false clears both flags but does not
    // reopen the file.
    if (!Value) fOpenedReadOnly = false;
}

void TPwdBase::SetPassword(std::string_view Password)
{
    RequireAccess("A");
    // fPasswordAtOpen stays as it is, so PasswordForBlocks goes on returning the password the file
    // was opened with.
    fPassword = MaskedCopy(Password);
}

void TPwdBase::SetCloseAfterLoad(bool Value)
{
    RequireAccess("A");
    // Does not close a file that is already held open; Open resets this flag and reads it from the
    // file again.
    fCloseAfterLoad = Value;
}

void TPwdBase::SetLogChanges(bool Value)
{
    RequireAccess("A");
    fLogChanges = Value;
}

} // namespace kastelo
