/*
 * Keeps a client session with the server: it connects through a list of hosts, checks the pinned
 * certificate, logs on and then serves calls in both directions. SetConnected and Logon bring the
 * session up, while the server calls back the methods set up in RegisterServerMethods, also during
 * a running ExtractFile or GetPortable. Separate locks cover the session names, the rights cache,
 * the file transfer and the watch thread; none is held while a server call or a progress report
 * runs. Disconnecting drops the cached rights and settings and ends a file transfer.
 */
#include "core/session/SekvarClient.h"

#include <algorithm>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/common/StrCipher.h"
#include "core/common/StrUtils.h"
#include "core/common/Versions.h"
#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPsha256.h"
#include "core/ssl/SslUtils.h"
#include "core/transport/ngMemoryTransport.h"
#include "core/transport/ngTCPTransport.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysPaths.h"

namespace kastelo
{

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Transports

bool TSessionTransports::TlsAvailable()
{
    return LoadOpenSSL();
}

namespace
{

// TCP with TLS, whose certificate the session pins by its fingerprint, and shared memory to a
// local server in the caller's session.
class TBuiltinTransports : public TSessionTransports
{
public:
    TngTransport* CreateTransport(bool Local) override
    {
        if (Local) {
            auto* t = new TngMemoryTransport();
            t->SessionLocal = true;
            return t;
        }
        auto* t = new TngTCPTransport();
        t->UseTLS = true;
        return t;
    }
    std::vector<uint8_t> PeerCertificateDigest(TngTransport& Transport) override
    {
        // A transport of another kind has no certificate to show and yields an empty digest.
        if (auto* tcp = dynamic_cast<TngTCPTransport*>(&Transport)) return tcp->PeerFingerprint();
        return {};
    }
};

TBuiltinTransports builtinTransports;
// Set by SetSessionTransports and not owned here. The object has to outlive its use, since
// SessionTransports hands out a reference to it. Null selects the built-in transports.
std::atomic<TSessionTransports*> installedTransports{nullptr};

// Whether the file lies on a block device that reports itself removable.
bool DefaultIsRemovable(const std::string& path)
{
    return IsOnRemovableDevice(path);
}

std::string Upper(const std::string& s)
{
    return UpperCase(s);
}

// Writes the lowest byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03
// 02 01.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads an item of a server reply; a reply that is too short raises an error here instead of
// reading past the end.
Variant Item(const std::vector<Variant>& items, size_t index)
{
    if (index >= items.size()) throw EVariantBadIndexError("Variant or safe array index out of bounds");
    return items[index];
}

// Covers Windows forms as well as Linux ones, since names come from the server: "/x", "\x" and
// "C:x" all count as absolute.
bool IsAbsoluteName(const std::string& s)
{
    if (s.empty()) return false;
    if (s[0] == '/' || s[0] == '\\') return true;
    return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// An empty folder stays empty and does not become "/": SafeTargetPath takes an empty folder as the
// sign that no transfer has been prepared.
std::string WithSlash(const std::string& folder)
{
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

} // namespace

void SetSessionTransports(TSessionTransports* Transports)
{
    installedTransports = Transports;
}

TSessionTransports& SessionTransports()
{
    TSessionTransports* t = installedTransports.load();
    return t ? *t : builtinTransports;
}

// ---------------------------------------------------------------------------------------------
// TUserSettings

bool TUserSettings::ReadSection(const std::string& Path)
{
    // The section is cleared before the call, so a failing call does not leave the lines of the
    // section read before it. A reply without text marks the section as new and gives false.
    TSettingsSection& s = Section();
    s.Clear();
    const Variant v = client_.Call("GetSettings", {Variant(Path)});
    const std::string text = (v.IsEmpty() || v.IsNull()) ? std::string() : VarToStr(v);
    if (text.empty()) {
        s.State = kSectionNew;
        return false;
    }
    s.SetTextStr(text);
    s.State = kSectionExists;
    return true;
}

void TUserSettings::WriteSection(const std::string& Path)
{
    client_.Call("SetSettings", {Variant(Path), Variant(Section().Text())});
}

// Removes the section from the local object first, then sends Null in place of the text, which
// sets a deletion apart from storing an empty section.
void TUserSettings::DeleteSection(const std::string& Path)
{
    TCustomSettings::DeleteSection(Path);
    client_.Call("SetSettings", {Variant(Path), Variant::Null()});
}

void TUserSettings::GetTree(const std::string&, TStringList&, bool)
{
    RaiseNotImplemented("GetTree");
}

// ---------------------------------------------------------------------------------------------
// TCheckConnectionThread

void TCheckConnectionThread::Execute()
{
    // The time counts from the start of the thread, so without CheckNow the first check comes
    // after a full CheckInterval. The thread sleeps in steps of PollInterval to notice a request
    // to terminate or to check early.
    uint64_t last = GetTickCount64();
    while (!Terminated()) {
        Sleep(PollInterval);
        if (Terminated()) break;
        const uint64_t now = GetTickCount64();
        // The exchange reads and clears the request in one step and comes first in the condition,
        // so a request is used up by the check it starts and not answered a second time.
        if (!CheckNow.exchange(false) && now - last < CheckInterval) continue;
        last = now;
        try {
            if (PrimaryIsBack()) {
                // Notify must not be run by this thread itself: with code 1 it ends in StopWatch,
                // which waits for this thread. Leaving the loop right after the post keeps that
                // wait short and the notification single.
                client_.PostNotify(1, 0);
                break;
            }
        } catch (...) {
            // Errors of the check are not the user's concern.
        }
    }
}

// Tries a separate connection without logging on. During a backup session GetHost still gives the
// primary host and its alternates, because ConnectTcp restores the transport's host. The probe
// gets no backup hosts, so with hosts "a;b" and backup "c" it tries a and b but not c. If none
// answers, SetConnected throws and Execute goes on waiting.
bool TCheckConnectionThread::PrimaryIsBack()
{
    TSekvarClient probe(0);
    probe.SetHost(client_.GetHost());
    probe.SetPort(client_.GetPort());
    probe.SetServerFingerprint(client_.ServerFingerprint);
    probe.SetConnected(true);
    const bool ok = probe.IsConnected();
    probe.SetConnected(false);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// TSekvarClient

TSekvarClient::TSekvarClient(uint8_t ModeFlags)
    : TngClient(SessionTransports().CreateTransport((ModeFlags & ModeLocal) != 0), 1, DefaultReplyTimeout),
      modeFlags_(ModeFlags)
{
    ApplicationName = AppName;
    FileVersion = GetPackedFileVersion({});
    OutgoingLimit = SessionOutgoingLimit;
    IsRemovablePath = DefaultIsRemovable;
    // The entries have the form "id=path"; the lookup by id and the reading of the path both split
    // them at this character.
    offeredFiles_.NameValueSeparator = '=';
    RegisterServerMethods();
}

// A destructor must not throw, so errors of the disconnect are dropped. The watch thread holds a
// reference to this object and has to be joined before the members go; the disconnect by itself
// merely asks it to terminate.
TSekvarClient::~TSekvarClient()
{
    try {
        SetConnected(false);
    } catch (...) {
    }
    StopWatch();
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    CloseTransferFile();
}

void TSekvarClient::SetLocalMode(bool On)
{
    if (On == GetLocalMode()) return;
    // Host and port are read before the exchange, because afterwards Transport() is the new
    // object, which does not know them.
    const std::string host = Transport() ? Transport()->Host() : std::string();
    const std::string port = Transport() ? Transport()->Port() : std::string();
    SetTransport(SessionTransports().CreateTransport(On));
    modeFlags_ = static_cast<uint8_t>(On ? (modeFlags_ | ModeLocal) : (modeFlags_ & ~ModeLocal));
    Transport()->SetHost(host);
    Transport()->SetPort(port);
}

// Splits at the first semicolon: "a;b;c" makes a the transport's host and "b;c" the alternates. A
// text without a semicolon also clears the alternates of an earlier call.
void TSekvarClient::SetHost(const std::string& Hosts)
{
    const auto semi = Hosts.find(';');
    std::lock_guard<std::mutex> guard(stateLock_);
    if (semi == std::string::npos) {
        Transport()->SetHost(Trim(Hosts));
        alternates_.clear();
    } else {
        Transport()->SetHost(Trim(Hosts.substr(0, semi)));
        alternates_ = Trim(Hosts.substr(semi + 1));
    }
}

// Puts the list back together as SetHost takes it. It names the configured hosts; the one in use
// is given by ConnectedHost.
std::string TSekvarClient::GetHost() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    std::string h = Transport()->Host();
    if (!alternates_.empty()) h += ";" + alternates_;
    return h;
}

void TSekvarClient::SetPort(const std::string& Port)
{
    Transport()->SetPort(Port);
}

std::string TSekvarClient::GetPort() const
{
    return Transport()->Port();
}

std::string TSekvarClient::ConnectedHost() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return connectedHost_;
}

std::string TSekvarClient::AlternateHosts() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return alternates_;
}

std::string TSekvarClient::BackupHosts() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return backupHosts_;
}

void TSekvarClient::SetBackupHosts(const std::string& Hosts)
{
    std::lock_guard<std::mutex> guard(stateLock_);
    backupHosts_ = Trim(Hosts);
}

std::string TSekvarClient::SessionLogonName() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return logonName_;
}

// Clearing the logon name matters most: Logon skips the credentials while a name is set, so a name
// left from the last connection would keep the new one from authenticating.
void TSekvarClient::ResetConnectionState()
{
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        logonName_.clear();
        loggedOn_ = false;
    }
    UndoId = 0;
    UndoAction = 0;
    UndoObjectKind = 0;
    UndoTitle.clear();
}

// Destroys the settings object, so a reference from GetUserSettings must not be kept across a
// connect or disconnect. Rights objects are shared pointers and live on with those who hold them.
void TSekvarClient::DropCaches()
{
    ClearRightsCache();
    userSettings_.reset();
}

// Connecting twice does nothing, but disconnecting runs through even when the transport is already
// down, so that a leftover transfer is still closed. Local mode goes straight to the base class; a
// TCP connection takes the host list and the certificate check of ConnectTcp.
void TSekvarClient::SetConnected(bool On)
{
    if (On && IsConnected()) return;
    if (On != IsConnected()) {
        if (On) {
            // Checked before anything is reset: if the library cannot be loaded, the state of the
            // last connection is still untouched.
            if (!GetLocalMode() && !SessionTransports().TlsAvailable())
                throw EngError(CannotLoadOpenSSLMessage);
            ResetConnectionState();
        }
        DropCaches();
    }
    if (!On || GetLocalMode()) {
        TngClient::SetConnected(On);
        if (!On) loggedOn_ = false;
        FinishTransfer();
        return;
    }
    ConnectTcp();
}

// Tries the primary host, then the alternates, then the backup hosts, until one accepts. Failures
// are collected and thrown as one error at the end. A host that was reached but then failed ends
// the search, so later hosts are tried just when the earlier ones could not be reached at all.
void TSekvarClient::ConnectTcp()
{
    backup_ = false;
    if (ServerFingerprint.empty()) throw EngError(FingerprintNotSetMessage);

    TStringList alternates;
    alternates.Delimiter = ';';
    alternates.SetDelimitedText(AlternateHosts());
    // Counts the alternates alone, before the backups are joined on. With primary a, alternates
    // "b;c" and backup "d", n is 2 and the list is a, b, c, d; index 3 = n + 1 is the first
    // backup.
    const int n = alternates.Count();
    std::string joined = AlternateHosts();
    const std::string backups = BackupHosts();
    if (!backups.empty()) joined = joined.empty() ? backups : joined + ";" + backups;
    TStringList hosts;
    hosts.Delimiter = ';';
    hosts.SetDelimitedText(joined);
    hosts.Insert(0, Transport()->Host());

    // Puts the primary host back on every way out, also when an error is thrown. GetHost, the next
    // connect and the probe of the watch thread rely on the transport naming the primary, not the
    // host that answered.
    struct RestoreHost {
        TngTransport* T;
        std::string Host;
        ~RestoreHost() { T->SetHost(Host); }
    } restore{Transport(), hosts[0]};

    std::string errors;
    int lastCode = 0;
    for (int i = 0; i < hosts.Count(); ++i) {
        const std::string host = hosts[i];
        Transport()->SetHost(host);
        if (i >= n + 1) backup_ = true;
        // Both flags belong to a single attempt and are read or set by TransportConnected. Left
        // over from the previous host, transportOpened_ would end the search too early.
        transportOpened_ = false;
        checkFingerprint_ = true;
        try {
            TngClient::SetConnected(true);
            checkFingerprint_ = false;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                connectedHost_ = host;
            }
            // Just a session on a backup host needs the watch, which looks for the return of the
            // primary.
            if (backup_) StartWatch();
            // A success discards the messages of the hosts before it; what is left in this text
            // after the loop is thrown.
            errors.clear();
            break;
        } catch (const std::exception& e) {
            checkFingerprint_ = false;
            // The attempt may have been on a backup host; the next round sets the flag again from
            // its index.
            backup_ = false;
            // Keeps the code of the latest EngError, so that the combined error still carries a
            // code that callers can test.
            if (const auto* ng = dynamic_cast<const EngError*>(&e)) lastCode = ng->ErrorCode;
            if (!errors.empty()) errors += "\r\n\r\n";
            errors += FormatMessage(UnableToConnectPattern, {host, GetPort()}) + "\r\n" + e.what();
            if (transportOpened_) {
                // The server was reached: a mismatch or a handshake error is not cured elsewhere.
                try {
                    TngClient::SetConnected(false);
                } catch (...) {
                }
                break;
            }
        }
    }
    if (!errors.empty()) throw EngError(errors, lastCode);
}

void TSekvarClient::TransportConnected()
{
    TngClient::TransportConnected();
    if (!checkFingerprint_) return;
    // Set before the comparison, so that a wrong certificate counts as a server that was reached
    // and ConnectTcp does not go on to another host.
    transportOpened_ = true;
    // Checked before the hello, the identity record or any credential leaves.
    const std::vector<uint8_t> digest = SessionTransports().PeerCertificateDigest(*Transport());
    // Letter case and blanks around the configured fingerprint do not matter. The exception leaves
    // through the connect in ConnectTcp, which then closes the transport.
    if (Upper(FingerprintText(digest)) != Upper(Trim(ServerFingerprint)))
        throw EngError(FingerprintInvalidMessage);
}

void TSekvarClient::TransportDisconnected()
{
    TngClient::TransportDisconnected();
    // Runs also when the connection is lost without SetConnected. Ending the transfer deletes a
    // file that was received in part.
    ClearRightsCache();
    FinishTransfer();
    // The watch thread is stopped by the next connect or the destructor: it must not be joined
    // here, on whatever thread happened to close the transport.
    if (watch_) watch_->Terminate();
}

// An earlier thread may still be there, since TransportDisconnected asks it to end without
// waiting. It is joined before its object is replaced.
void TSekvarClient::StartWatch()
{
    std::lock_guard<std::mutex> guard(watchLock_);
    if (watch_) {
        watch_->TerminateAndWait();
        watch_.reset();
    }
    watch_ = std::make_unique<TCheckConnectionThread>(*this);
    watch_->Start();
}

// Takes the thread out under the lock but waits for it outside, so that the methods which need the
// lock are not held up while the thread finishes its sleep or its probe.
void TSekvarClient::StopWatch()
{
    std::unique_ptr<TCheckConnectionThread> w;
    {
        std::lock_guard<std::mutex> guard(watchLock_);
        w = std::move(watch_);
    }
    if (w) w->TerminateAndWait();
}

// A thread that was asked to end counts as not running, even if it has not finished yet. The cast
// is needed to lock the mutex in a const method.
bool TSekvarClient::WatchThreadRunning() const
{
    auto& self = const_cast<TSekvarClient&>(*this);
    std::lock_guard<std::mutex> guard(self.watchLock_);
    return watch_ && !watch_->Finished() && !watch_->Terminated();
}

void TSekvarClient::Notify(int Code, intptr_t WParam)
{
    TngClient::Notify(Code, WParam);
    // The watch thread has reached the primary again. The session on the backup is closed here; a
    // new connection is left to the caller.
    if (Code == 1) {
        SetConnected(false);
        StopWatch();
    }
}

// The client works on without handlers, but in another way: files are opened directly, progress is
// dropped, and without OnMFA a logon that asks for a second factor fails.
void TSekvarClient::ClearEvents()
{
    OnError = nullptr;
    OnProgress = nullptr;
    OnFormFillInfoChanged = nullptr;
    OnDbDataChanged = nullptr;
    OnUpdateConnections = nullptr;
    OnUndoListChanged = nullptr;
    OnPermissionsChanged = nullptr;
    OnOpenFile = nullptr;
    OnMFA = nullptr;
}

void TSekvarClient::DoError(const std::exception& E)
{
    TngClient::DoError(E);
    if (OnError) OnError(*this, E);
}

// Lays out the fixed record sent at connect: the base bytes first, then numbers at 337, 341 and
// 345, the password at 349 and the flags at 400. The offsets are part of the wire format. Unused
// bytes stay zero, and a base longer than ngIdentityBaseSize is cut.
std::vector<uint8_t> TSekvarClient::BuildIdentity(const uint8_t* Base, size_t Size)
{
    const std::string password = ngToAnsi(ConnectionPassword);
    // The limit counts code-page bytes, not UTF-8 bytes, because those are what the record holds.
    // The field is one longer than the limit to make room for the length byte.
    if (password.size() > MaxConnectionPasswordLength) throw EngError(ConnectionPasswordTooLongMessage);
    std::vector<uint8_t> rec(IdentitySize, 0);
    std::copy(Base, Base + std::min(Size, ngIdentityBaseSize), rec.begin());
    PutU32(&rec[337], ClientProtocolVersion);
    PutU32(&rec[341], FileVersion);
    PutU32(&rec[345], LocaleId);
    PutShortString(&rec[349], MaxConnectionPasswordLength + 1, password);
    uint32_t flags = modeFlags_;
    if (backup_) flags |= FlagBackup;
    if (!KeyFile.empty()) {
        flags |= FlagKeyFile;
        std::error_code ec;
        const fs::path abs = fs::absolute(KeyFile, ec);
        // When the absolute path cannot be found, the name is tested as given. The same flag
        // covers a key on a removable device and no key at all; FlagKeyFile tells the two apart.
        if (IsRemovablePath && IsRemovablePath(ec ? KeyFile : abs.string())) flags |= FlagRemovableOrNoKey;
    } else {
        flags |= FlagRemovableOrNoKey;
    }
    PutU32(&rec[400], flags);
    return rec;
}

void TSekvarClient::SendIdentity(const uint8_t* Base, size_t Size)
{
    std::vector<uint8_t> rec = BuildIdentity(Base, Size);
    try {
        SendData(ngCmdIdentity, rec.data(), static_cast<int64_t>(rec.size()), true);
    } catch (...) {
        // The record holds the connection password in readable form, so it is wiped on the failing
        // way as well as on the normal one below.
        WipeMemory(rec.data(), rec.size());
        throw;
    }
    WipeMemory(rec.data(), rec.size());
}

// Makes the text that replaces the password when a key file is set. At most the first
// KeyFileDigestBytes count: a change behind them does not change the credential, and a shorter
// file is hashed whole.
std::string TSekvarClient::KeyFileDigest(const std::string& FileName)
{
    std::ifstream f(FileName, std::ios::binary);
    if (!f)
        throw EngError(std::string(KeyFileErrorMessage) + "\r\n" + "Cannot open file \"" + FileName + "\".");
    SecureBytes buf(KeyFileDigestBytes);
    f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // Tests bad() and not fail(): reaching the end of a short file also sets the fail state, and
    // that is no error here.
    if (f.bad())
        throw EngError(std::string(KeyFileErrorMessage) + "\r\n" + "Cannot read file \"" + FileName + "\".");
    const auto got = static_cast<uint32_t>(f.gcount());
    TDCP_sha256 sha;
    sha.Init();
    sha.Update(buf.data(), got);
    uint8_t digest[32];
    sha.Final(digest);
    // 32 bytes are ten groups of three and a rest of two, so Base64 needs 11 groups of four
    // characters, 44 in all with the padding.
    std::string out(44, '\0');
    Base64Encode(digest, out.data(), sizeof digest);
    WipeMemory(digest, sizeof digest);
    return out;
}

// Works in two stages: the credentials, then the service with a second factor if asked for. Once
// the credentials were accepted the name is set, so a repeated call after a failed second stage
// resumes there and ignores its arguments. A refusal comes back as a result other than 0; other
// failures are thrown.
int TSekvarClient::Logon(const std::string& UserName, const std::string& Password)
{
    if (SessionLogonName().empty()) {
        if (ngToAnsi(UserName).size() > MaxUserNameLength) throw EngError(UserNameTooLongMessage);
        SecureString credential;
        // A key file takes the place of the password: the Password argument is not used then.
        if (KeyFile.empty()) {
            credential.assign(Password.begin(), Password.end());
        } else {
            const std::string digest = KeyFileDigest(KeyFile);
            credential.assign(digest.begin(), digest.end());
        }
        std::string enc = EncryptStr(credential, TPassphraseKind::Credentials);
        // The limit applies to the encrypted text, which is what gets sent, not to the password as
        // typed.
        if (enc.size() > MaxCredentialLength) {
            WipeMemory(enc.data(), enc.size());
            throw EngError(CredentialTooLongMessage);
        }
        int result = 0;
        try {
            result = TngClient::Logon(UserName, enc);
        } catch (...) {
            WipeMemory(enc.data(), enc.size());
            throw;
        }
        WipeMemory(enc.data(), enc.size());
        if (result != 0) return result;
        // The lock ends with this block. GetServerInfo below takes the same mutex, which is not
        // recursive, so holding it longer would block the thread on itself.
        std::lock_guard<std::mutex> guard(stateLock_);
        logonName_ = UserName;
    }
    try {
        AttachService(ServiceName);
    } catch (const EngError& e) {
        // Just this one code starts the second factor. The service is then requested once more; a
        // second refusal goes to the caller, and so does the first error when the exchange is
        // cancelled.
        if (e.ErrorCode != ErrMFARequired) throw;
        if (!RunMFA()) throw;
        AttachService(ServiceName);
    }
    GetServerInfo();
    // Set last, because PerformMFA reads it to choose between a normal call and the pre-logon
    // command, and the rights methods refuse to work before it.
    loggedOn_ = true;
    return 0;
}

void TSekvarClient::LogonOrRaise(const std::string& UserName, const std::string& Password)
{
    const int result = Logon(UserName, Password);
    if (result != 0) throw ECIOError(FormatMessage(LogonRefusedPattern, {std::to_string(result)}), result);
}

// Reads the reply by position. Items 0, 5, 6, 7 and 9 are required, so a reply of fewer than 10
// items raises an error; items 10 to 12 are read just when present. The required values are
// converted before the lock, so a bad one leaves the fields as they were.
void TSekvarClient::GetServerInfo()
{
    const Variant info = CallNoParams("GetServerInfo");
    if (!info.IsArray()) throw EVariantNotAnArrayError("Variant is not an array");
    const std::vector<Variant> items = ngArrayItems(info);
    const std::string display = VarToStr(Item(items, 0));
    const std::string name = VarToStr(Item(items, 5));
    const int flags = VarToInt(Item(items, 6));
    const std::string backups = VarToStr(Item(items, 7));
    const std::string userId = VarToStr(Item(items, 9));
    std::lock_guard<std::mutex> guard(stateLock_);
    UserDisplayName = display;
    logonName_ = name;
    AccountFlags = flags;
    UserId = userId;
    ServerVersion = items.size() > 10 ? static_cast<uint32_t>(VarToInt64(items[10])) : 0;
    if (items.size() > 11) MFAAvailable = VarToBool(items[11]);
    // Bit 0 of item 12 overrides what ConnectTcp derived from the position in the host list.
    if (items.size() > 12) backup_ = (VarToInt(items[12]) & 1) != 0;
    // The list is taken from a primary server alone. On a backup the list in use stays, so that a
    // later connect can still find the same hosts.
    if (!backup_) backupHosts_ = backups;
}

// ---------------------------------------------------------------------------------------------
// Rights

std::shared_ptr<TUserRights> TSekvarClient::FetchRights(const std::string& ObjectId)
{
    // A failed call gives an object without rights. GetUserRights caches that too, so the object
    // stays without rights until the cache entry is dropped.
    auto rights = std::make_shared<TUserRights>();
    rights->ObjectId = ObjectId;
    try {
        rights->LoadFromPacket(CallWithParam("GetUserRightsPacket", Variant(ObjectId)));
    } catch (const std::exception&) {
        rights->Clear(); // no rights rather than a failing check
    }
    return rights;
}

std::shared_ptr<TUserRights> TSekvarClient::GetUserRights(const std::string& ObjectId)
{
    // Null means not logged on, and callers have to test for it. An empty id stands for the
    // general rights of the account.
    if (!IsLoggedOn()) return nullptr;
    {
        std::lock_guard<std::mutex> guard(rightsLock_);
        if (ObjectId.empty()) {
            if (generalRights_) return generalRights_;
        } else {
            for (const auto& r : objectRights_)
                if (SameText(r->ObjectId, ObjectId)) return r;
        }
    }
    // The lock is free during the server call, so another thread may store the same rights
    // meanwhile. The cache is therefore searched again below, and the entry stored first wins, so
    // that callers share one object.
    auto rights = FetchRights(ObjectId);
    std::lock_guard<std::mutex> guard(rightsLock_);
    if (ObjectId.empty()) {
        if (!generalRights_) generalRights_ = rights;
        return generalRights_;
    }
    for (const auto& r : objectRights_)
        if (SameText(r->ObjectId, ObjectId)) return r;
    objectRights_.push_back(rights);
    return rights;
}

void TSekvarClient::ClearRightsCache()
{
    std::lock_guard<std::mutex> guard(rightsLock_);
    generalRights_.reset();
    objectRights_.clear();
}

bool TSekvarClient::HasRight(const std::string& DatabaseId, uint16_t Right, const std::string& FolderId,
                             const std::string& ObjectId)
{
    // Answers from the cache where it can and otherwise waits for the server; HasCachedRight is
    // the form that does not call it.
    if (!IsLoggedOn()) return false;
    const auto general = GetUserRights({});
    if (DatabaseId.empty()) {
        if (!general) return false;
        if (general->HasRight({}, urSysAdmin)) return true;
        // A system administrator holds every general right. When the administrator right itself is
        // asked for, the test above has already given the answer.
        return Right != urSysAdmin && general->HasRight({}, Right);
    }
    const auto db = GetUserRights(DatabaseId);
    return TObjectRule::HasRight(db.get(), general.get(), DatabaseId, Right, FolderId, ObjectId);
}

bool TSekvarClient::HasCachedRight(const std::string& DatabaseId, uint16_t Right, const std::string& FolderId,
                                   const std::string& ObjectId, std::vector<std::string>* Missing)
{
    // Answers from the cache alone and gives false while something is missing. The ids it lacked
    // are added to Missing, with an empty id for the general rights; the caller can pass them to
    // FetchMissingRights and ask again.
    if (!IsLoggedOn()) return false;
    std::shared_ptr<TUserRights> general, db;
    {
        std::lock_guard<std::mutex> guard(rightsLock_);
        general = generalRights_;
        if (!DatabaseId.empty())
            for (const auto& r : objectRights_)
                if (SameText(r->ObjectId, DatabaseId)) {
                    db = r;
                    break;
                }
    }
    auto miss = [Missing](const std::string& id) {
        if (Missing && std::find(Missing->begin(), Missing->end(), id) == Missing->end())
            Missing->push_back(id);
    };
    // Noted before the database is looked up, so that one pass reports both gaps and one fetch can
    // fill them.
    if (!general) miss({});
    if (DatabaseId.empty()) {
        if (!general) return false;
        if (general->HasRight({}, urSysAdmin)) return true;
        return Right != urSysAdmin && general->HasRight({}, Right);
    }
    if (!db) {
        miss(DatabaseId);
        return false;
    }
    // The decision for a database needs the general rights as well, so it cannot be made from the
    // database's entry alone.
    if (!general) return false;
    return TObjectRule::HasRight(db.get(), general.get(), DatabaseId, Right, FolderId, ObjectId);
}

// True means that something was requested and the question is worth asking again. An id whose
// fetch fails lands in the cache as empty rights, so a repeated call finds it there and does not
// go on forever.
bool TSekvarClient::FetchMissingRights(const std::vector<std::string>& Ids)
{
    bool any = false;
    for (const auto& id : Ids) {
        if (!IsLoggedOn()) break;
        bool cached = false;
        {
            std::lock_guard<std::mutex> guard(rightsLock_);
            if (id.empty())
                cached = generalRights_ != nullptr;
            else
                for (const auto& r : objectRights_)
                    cached = cached || SameText(r->ObjectId, id);
        }
        if (cached) continue;
        GetUserRights(id);
        any = true;
    }
    return any;
}

TUserSettings& TSekvarClient::GetUserSettings()
{
    if (!userSettings_) userSettings_ = std::make_unique<TUserSettings>(*this);
    return *userSettings_;
}

// ---------------------------------------------------------------------------------------------
// Multi-factor exchange

bool TSekvarClient::DoMFAPrompt(TStringList& List, TStream* Stream)
{
    // Without a handler the prompt counts as cancelled.
    return OnMFA ? OnMFA(*this, List, Stream) : false;
}

void TSekvarClient::PreLogonMFA(const Variant& Request, Variant& Answer)
{
    Answer = RequestVariant(ngCmdMFA, Request, PreLogonMFATimeout);
}

bool TSekvarClient::RunMFA()
{
    return PerformMFA(Variant::Null());
}

bool TSekvarClient::PerformUserMFA(const std::string& AccountName, const std::string& AccountId,
                                   const std::vector<uint8_t>& Sid)
{
    // The request separates its lines with CR, so a break inside a name would start a line of its
    // own and could pass for another key.
    for (const std::string* s : {&AccountName, &AccountId})
        if (s->find_first_of("\r\n") != std::string::npos)
            throw EngError("An account name or id contains a line break.");
    // The id is binary, so it travels as Base64 to fit into a line of text.
    const std::string sid =
        Base64EncodeStr(std::string_view(reinterpret_cast<const char*>(Sid.data()), Sid.size()));
    return PerformMFA(Variant("user_name=" + AccountName + "\ruser_id=" + AccountId + "\ruser_sid=" + sid));
}

// Alternates between server and dialog until the server replies Null, which means success. Each
// other reply becomes a page; the dialog overwrites the same list with its answer, which is the
// next request. False means that there is no handler, the dialog was cancelled or the connection
// ended; other errors are thrown.
bool TSekvarClient::PerformMFA(const Variant& FirstRequest)
{
    if (!OnMFA) return false;
    Variant request = FirstRequest;
    while (IsConnected()) {
        Variant answer;
        try {
            // Before the logon is complete the named call is not used; the request goes out as a
            // command of its own with its own timeout.
            if (loggedOn_)
                answer = CallWithParam("PerformMFA", request);
            else
                PreLogonMFA(request, answer);
        } catch (const EngError& e) {
            // A wrong factor does not end the exchange as long as the connection lives: the
            // message is shown as an error page and the loop asks the server again. With a dead
            // connection the error is passed on.
            if (e.ErrorCode == ErrFactorFailed && Transport() && Transport()->CheckAlive(100)) {
                TStringList list;
                list.Add("status=error");
                list.Add(std::string("msg=") + e.what());
                if (!DoMFAPrompt(list, nullptr)) return false;
                request = Variant("");
                continue;
            }
            throw;
        }
        if (answer.IsNull()) return true;
        TStringList list;
        std::unique_ptr<TMemoryStream> image;
        // An array carries the page text in item 0 and, for an enrolment, the bytes of an image in
        // item 1. A plain text is a page without an image.
        if (answer.IsArray()) {
            const auto items = ngArrayItems(answer);
            if (!items.empty()) list.SetTextStr(VarToStr(items[0]));
            if (list.Values("status") == "enroll" && items.size() > 1 && !items[1].IsEmpty() &&
                !items[1].IsNull()) {
                const auto bytes = VarArrayBytes(items[1]);
                image = std::make_unique<TMemoryStream>();
                image->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
                // Writing left the position at the end; the dialog would read nothing from there.
                image->SetPosition(0);
            }
        } else if (!answer.IsEmpty()) {
            list.SetTextStr(VarToStr(answer));
        }
        if (!DoMFAPrompt(list, image.get())) return false;
        // An empty list, as MFAAnswerPortalDone leaves it, is sent as Null.
        request = list.Count() > 0 ? Variant(list.Text()) : Variant::Null();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Files and progress

std::unique_ptr<TStream> TSekvarClient::OpenFile(const std::string& FileName, uint32_t Mode)
{
    if (OnOpenFile) return OnOpenFile(*this, FileName, Mode);
    // Mode 0600 lets just the owner read and write a file that is created here.
    return std::make_unique<TFileStream>(FileName, Mode, 0600);
}

// The server asks for the file by this new id. GetFileContents looks ids up in the list and
// refuses others, so a path that was not offered cannot be requested.
std::string TSekvarClient::AddOutgoingFile(const std::string& FileName)
{
    const std::string id = GuidToCode(NewGuid());
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    offeredFiles_.Add(id + "=" + FileName);
    return id;
}

void TSekvarClient::RemoveOutgoingFiles(const std::vector<std::string>& FileNames)
{
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    // Runs backwards, because a deletion moves the later entries down and a forward loop would
    // skip one. A file offered twice loses both entries.
    for (int i = offeredFiles_.Count() - 1; i >= 0; --i)
        if (std::find(FileNames.begin(), FileNames.end(), offeredFiles_.ValueFromIndex(i)) != FileNames.end())
            offeredFiles_.Delete(i);
}

// The caller holds fileLock_. The file name is kept, because FinishTransfer and
// FinishFileExtraction still need it after closing.
void TSekvarClient::CloseTransferFile()
{
    transferFile_.reset();
    transferReadId_.clear();
}

// Also withdraws the offered files. Unlike FinishTransfer, it closes a received file without
// deleting it.
void TSekvarClient::ResetFileTransfer()
{
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    CloseTransferFile();
    offeredFiles_.Clear();
}

std::vector<std::string> TSekvarClient::OfferedFileNames()
{
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    std::vector<std::string> names;
    for (int i = 0; i < offeredFiles_.Count(); ++i)
        names.push_back(offeredFiles_.ValueFromIndex(i));
    return names;
}

void TSekvarClient::FinishTransfer()
{
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    // An empty read id marks a file being received. Both tests come before the close, which clears
    // the handle and the id.
    const bool writing = transferFile_ && transferReadId_.empty();
    const bool open = transferFile_ != nullptr;
    CloseTransferFile();
    // Only a file being received is wiped; a file offered to the server is the user's own.
    if (open && writing && !transferFileName_.empty()) WipeAndDeleteFile(transferFileName_, false);
    transferFileName_.clear();
}

// Builds the local path for names sent by the server. Folder "/home/u/out", sub folder "a\b" and
// name "x.txt" give "/home/u/out/a/b/x.txt". Folders inside Name are dropped: "sub/x.txt" keeps
// "x.txt". Absolute names and parts "." or ".." are refused with an error, not corrected.
std::string TSekvarClient::SafeTargetPath(const std::string& Folder, const std::string& SubFolder,
                                          const std::string& Name)
{
    auto refuse = [](const std::string& what) {
        throw EngError(FormatMessage(UnsafeFileNamePattern, {what}));
    };
    if (Folder.empty()) throw EngError("No file transfer is in progress.");
    if (IsAbsoluteName(SubFolder) || IsAbsoluteName(Name)) refuse(IsAbsoluteName(Name) ? Name : SubFolder);
    std::string path = WithSlash(Folder);
    // Splits at both kinds of slash, so a Windows path becomes real sub folders and not one file
    // name with backslashes. Empty parts, as in "a//b", are skipped.
    for (const auto& part : SplitKeepingEmpty(SubFolder, "/\\")) {
        if (part == "." || part == "..") refuse(SubFolder);
        if (!part.empty()) path += part + "/";
    }
    const auto parts = SplitKeepingEmpty(Name, "/\\");
    for (const auto& part : parts)
        if (part == "." || part == "..") refuse(Name);
    const std::string base = parts.back();
    // A name that ends in a slash has an empty last part and names no file.
    if (base.empty() || base.find('\0') != std::string::npos) refuse(Name);
    path += base;
    // The result must stay inside the destination folder.
    const fs::path root = fs::path(WithSlash(Folder)).lexically_normal();
    // The comparison works on the text of the paths, so neither the folder nor the file has to
    // exist yet.
    const fs::path full = fs::path(path).lexically_normal();
    const auto rel = full.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") refuse(Name);
    return path;
}

// A handler cancels the running operation by throwing. The exception is caught on the main thread,
// its text is carried over and thrown again as an EngError on the calling thread, where the
// transfer can clean up.
void TSekvarClient::DoProgress(const std::string& Text, uint8_t Kind, int64_t Value, TThread* Thread)
{
    if (!OnProgress) return;
    std::string abort;
    // The text is copied, but abort is held by reference, so the call has to be finished before
    // this method returns.
    auto run = [this, &abort, Text, Kind, Value] {
        try {
            // Tested again, because ClearEvents may have run on the main thread while this call
            // was waiting.
            if (OnProgress) OnProgress(Text, Kind, Value);
        } catch (const std::exception& e) {
            abort = e.what();
        }
    };
    if (Thread)
        TThread::Synchronize(run);
    else
        RunInMainThread(run);
    if (!abort.empty()) throw EngError(abort);
}

// The transfer methods never report progress while they hold the file lock: the report waits for
// the main thread, which may itself be closing the connection.
Variant TSekvarClient::GetFileContents(const std::string& Id)
{
    // Gives one chunk per call; the server repeats the call with the same id until it gets Null. A
    // file of two and a half chunks takes three calls with data and a fourth that ends it. Another
    // id closes the current file and starts the new one.
    MarkAllActive();
    std::string name;
    bool opened = false;
    {
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        if (!transferFile_ || transferReadId_ != Id) {
            const int index = offeredFiles_.IndexOfName(Id);
            if (index < 0) throw EngError(FileNotFoundMessage);
            CloseTransferFile();
            transferFileName_ = offeredFiles_.ValueFromIndex(index);
            transferFile_ = OpenFile(transferFileName_, fmOpenRead | fmShareDenyWrite);
            // Set after the file is open. From here on the transfer counts as sending, and
            // FinishTransfer will not delete the file.
            transferReadId_ = Id;
            opened = true;
        }
        name = transferFileName_;
    }
    auto report = [&](int64_t value) {
        try {
            DoProgress(name, 0, value);
        } catch (...) {
            // A cancelled transfer starts from the beginning when the server asks again.
            std::lock_guard<std::recursive_mutex> guard(fileLock_);
            // While the report ran without the lock, another transfer may have begun; that one
            // must not be closed.
            if (transferReadId_ == Id) {
                CloseTransferFile();
                transferFileName_.clear();
            }
            throw;
        }
    };
    if (opened) report(0);
    SecureBytes chunk(FileChunkSize);
    int64_t got = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        // The report above ran without the lock, so a disconnect may have closed the file in
        // between.
        if (!transferFile_ || transferReadId_ != Id) return Variant::Null();
        got = transferFile_->Read(chunk.data(), static_cast<int64_t>(chunk.size()));
        if (got <= 0) {
            CloseTransferFile();
            transferFileName_.clear();
            return Variant::Null();
        }
    }
    Variant result = ngByteArray(chunk.data(), static_cast<size_t>(got));
    // Reports the size of this chunk, not a running total.
    report(got);
    return result;
}

void TSekvarClient::SetFileContents(const std::string& Name, const Variant& Data)
{
    MarkAllActive();
    try {
        bool opened = false;
        std::string text;
        size_t count = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(fileLock_);
            // The first chunk of a single file opens the target, under the name given to
            // ExtractFile or else the server's name. For portable files AcceptPortableFile has
            // opened it already.
            if (!transferFile_) {
                const std::string target =
                    SafeTargetPath(destFolder_, {}, targetName_.empty() ? Name : targetName_);
                transferFileName_ = target;
                transferReadId_.clear();
                transferFile_ = OpenFile(target, fmCreate);
                progressText_ = Name;
                opened = true;
            } else if (!transferReadId_.empty()) {
                throw EngError("A file is being sent to the server.");
            }
            text = progressText_;
        }
        if (opened) DoProgress(text, 0, 0);
        {
            std::lock_guard<std::recursive_mutex> guard(fileLock_);
            // The file may have been closed while the progress was reported without the lock.
            if (!transferFile_) throw EngError("The file transfer was closed.");
            // Null or empty data writes nothing, but the file has been created by now; this is how
            // an empty file arrives.
            if (!Data.IsNull() && !Data.IsEmpty()) {
                const auto bytes = VarArrayBytes(Data);
                transferFile_->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
                count = bytes.size();
            }
        }
        DoProgress(text, 0, static_cast<int64_t>(count));
    } catch (...) {
        // Any failure, a cancelled report included, ends the transfer and deletes the file
        // received so far.
        FinishTransfer();
        throw;
    }
}

Variant TSekvarClient::FinishFileExtraction(const Variant& Created, const Variant& Modified)
{
    (void)Created; // Linux files have no settable creation time.
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    // Gives an empty Variant when no file is being received. A file that is being sent is left
    // alone.
    if (!transferFile_ || !transferReadId_.empty()) return Variant();
    // The size has to be read before the close, and the name is copied before it is cleared below.
    const int64_t written = transferFile_->Size();
    CloseTransferFile();
    const std::string name = transferFileName_;
    // A portable file must hold what the server announced, else it is not kept.
    const int64_t expected = expectedSize_;
    // Used up by this file. The value -1 means that no size was announced, as with ExtractFile,
    // and skips the comparison.
    expectedSize_ = -1;
    if (expected >= 0 && written != expected) {
        std::error_code ec;
        fs::remove(name, ec);
        transferFileName_.clear();
        throw EngError(
            FormatMessage(IncompleteFilePattern, {name, std::to_string(written), std::to_string(expected)}));
    }
    if (!Modified.IsEmpty() && !Modified.IsNull()) {
        const double utc = LocalToUTC(VarToDateTime(Modified));
        // Day 25569 is 1970-01-01, where Unix time starts: 25570.5 gives 1.5 * 86400 = 129600
        // seconds. The time is set after the close, since a later write would change it again.
        const double secs = (utc - 25569.0) * 86400.0;
        struct timespec ts[2];
        // Rounding down keeps the fraction positive for times before 1970: -0.25 becomes second -1
        // and 750000000 nanoseconds.
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(secs));
        ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((secs - std::floor(secs)) * 1e9);
        utimensat(AT_FDCWD, name.c_str(), ts, 0);
    }
    transferFileName_.clear();
    return Variant(name);
}

// Serves two kinds of request. With Check set it tells whether a file needs copying and adds up
// the bytes; without it, it opens the target for the chunks that SetFileContents will write.
bool TSekvarClient::AcceptPortableFile(const std::string& Name, const std::string& SubFolder, int64_t Size,
                                       const Variant& Stamp, bool Check)
{
    MarkAllActive();
    if (Check) {
        bool result = true;
        int64_t total = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(fileLock_);
            const std::string full = SafeTargetPath(destFolder_, SubFolder, Name);
            if (portableList_) portableList_->Add(full + "=" + SubFolder);
            struct stat st {
            };
            if (stat(full.c_str(), &st) == 0) {
                const double local = UTCToLocal(UnixToDateTime(st.st_mtime));
                const double stamp = VarToDateTime(Stamp);
                // A file of the same size whose time is within the tolerance is kept and not
                // copied again. Both times are compared as local time. A target that does not
                // exist stays at true.
                result = st.st_size != Size || std::fabs(local - stamp) > PortableTimeTolerance;
            }
            // Adds up needed files alone, so the total shown matches the bytes that will be
            // copied.
            if (result) byteTotal_ += Size;
            total = byteTotal_;
        }
        // Reported after the block above has released the file lock.
        DoProgress(CopyingFilesMessage, 1, 0);
        DoProgress(CopyingFilesMessage, 2, total);
        return result;
    }
    std::lock_guard<std::recursive_mutex> guard(fileLock_);
    const std::string full = SafeTargetPath(destFolder_, SubFolder, Name);
    std::error_code ec;
    fs::create_directories(fs::path(full).parent_path(), ec);
    CloseTransferFile();
    transferFileName_ = full;
    progressText_ = CopyingFilesMessage;
    transferFile_ = OpenFile(full, fmCreate);
    // FinishFileExtraction compares this with the size written and removes the file when they
    // differ.
    expectedSize_ = Size;
    return true;
}

std::string TSekvarClient::ExtractFile(const std::string& DatabaseId, const std::string& FileId,
                                       const std::string& DestFolder, const std::string& TargetName)
{
    {
        // Prepared before the call, because the server sends the file through SetFileContents and
        // FinishFileExtraction while the call is still running. The lock is released first, since
        // those methods take it too.
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        CloseTransferFile();
        transferFileName_.clear();
        destFolder_ = WithSlash(DestFolder);
        targetName_ = TargetName;
        expectedSize_ = -1;
    }
    try {
        const Variant r = Call("ExtractFile", {Variant(DatabaseId), Variant(FileId)});
        return VarToStr(r);
    } catch (...) {
        // Deletes what has been received when the call fails halfway.
        FinishTransfer();
        throw;
    }
}

Variant TSekvarClient::GetPortable(const std::string& Selection, const std::string& DestFolder,
                                   TStringList* FileList, bool Flag)
{
    {
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        destFolder_ = WithSlash(DestFolder);
        targetName_.clear();
        byteTotal_ = 0;
        expectedSize_ = -1;
        // Borrowed from the caller and filled by AcceptPortableFile during the call. It is reset
        // on both ways out, since the list may not exist after this method returns.
        portableList_ = FileList;
    }
    try {
        Variant r = Call("GetPortable", {Variant(Selection), Variant(Flag)});
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        portableList_ = nullptr;
        return r;
    } catch (...) {
        std::lock_guard<std::recursive_mutex> guard(fileLock_);
        CloseTransferFile();
        portableList_ = nullptr;
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Server-callable methods

void TSekvarClient::RegisterServerMethods()
{
    // The methods are registered on this object, so the client handed to a handler is a
    // TSekvarClient and the cast is valid.
    auto self = [](TngClient& c) -> TSekvarClient& { return static_cast<TSekvarClient&>(c); };
    // The number is the count of parameters, and the flag is true where the handler writes a
    // result. The handlers index p without a test, so the number must grow with the highest index
    // used.
    RegisterMethod(
        "GetFileContents",
        [self](TngClient& c, const std::vector<Variant>& p, Variant* r) {
            *r = self(c).GetFileContents(VarToStr(p[0]));
        },
        1, true);
    RegisterMethod(
        "SetFileContents",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            self(c).SetFileContents(VarToStr(p[0]), p[1]);
        },
        2, false);
    RegisterMethod(
        "FinishFileExtraction",
        [self](TngClient& c, const std::vector<Variant>& p, Variant* r) {
            *r = self(c).FinishFileExtraction(p[0], p[1]);
        },
        2, true);
    RegisterMethod(
        "FormFillInfoChanged",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            // Raised right here and not through RunInMainThread, unlike the events for data and
            // the undo list.
            if (s.OnFormFillInfoChanged) s.OnFormFillInfoChanged(s, VarToStr(p[0]));
        },
        1, false);
    RegisterMethod(
        "DbDataChanged",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            if (!s.OnDbDataChanged) return;
            const Variant db = p[0], path = p[1];
            const int flags = VarToInt(p[2]);
            // The values are copied into the lambda, which does not depend on p that way. The
            // handler is tested again inside, because it may have been cleared before the main
            // thread gets there.
            s.RunInMainThread([&s, db, path, flags] {
                if (s.OnDbDataChanged) s.OnDbDataChanged(s, db, path, flags);
            });
        },
        3, false);
    RegisterMethod(
        "BackupRestoreProgress",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            s.MarkAllActive();
            // Keeps one decimal as a whole number: 12.34 becomes 123.
            s.DoProgress(VarToStr(p[0]), 1, std::llround(VarToDouble(p[1]) * 10));
        },
        2, false);
    RegisterMethod(
        "PermissionsChanged",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            const std::string id = VarToStr(p[0]);
            const bool refresh = VarToBool(p[1]);
            // An empty id drops the rights of every object, another id just those of that object;
            // the general rights go in both cases. The next HasRight fetches them anew.
            s.RunInMainThread([&s, id, refresh] {
                {
                    // The lock ends before the events below: their handlers may ask for rights,
                    // which takes the same mutex and would block.
                    std::lock_guard<std::mutex> guard(s.rightsLock_);
                    s.generalRights_.reset();
                    if (id.empty())
                        s.objectRights_.clear();
                    else
                        std::erase_if(s.objectRights_,
                                      [&](const auto& r) { return SameText(r->ObjectId, id); });
                }
                if (s.OnPermissionsChanged) s.OnPermissionsChanged(s, id);
                // A refresh is passed on as a data change without a path; an empty id becomes an
                // empty Variant in place of a database.
                if (refresh && s.OnDbDataChanged)
                    s.OnDbDataChanged(s, id.empty() ? Variant() : Variant(id), Variant(), 0);
            });
        },
        2, false);
    RegisterMethod(
        "UpdateConnections",
        [self](TngClient& c, const std::vector<Variant>&, Variant*) {
            auto& s = self(c);
            s.RunInMainThread([&s] {
                if (s.OnUpdateConnections) s.OnUpdateConnections(s);
            });
        },
        0, false);
    RegisterMethod(
        "ServerProgress",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            s.MarkAllActive();
            const int64_t value = VarToInt64(p[1]);
            // The sign chooses the kind: -500 is reported as kind 2 with 500, and 40 as kind 1
            // with 40.
            if (value < 0)
                s.DoProgress(VarToStr(p[0]), 2, -value);
            else
                s.DoProgress(VarToStr(p[0]), 1, value);
        },
        2, false);
    RegisterMethod(
        "AcceptPortableFile",
        [self](TngClient& c, const std::vector<Variant>& p, Variant* r) {
            *r = Variant(self(c).AcceptPortableFile(VarToStr(p[0]), VarToStr(p[1]), VarToInt64(p[2]), p[3],
                                                    VarToBool(p[4])));
        },
        5, true);
    RegisterMethod(
        "UndoListChanged",
        [self](TngClient& c, const std::vector<Variant>& p, Variant*) {
            auto& s = self(c);
            const int32_t id = VarToInt(p[0]);
            const auto action = static_cast<uint8_t>(VarToInt(p[1]));
            const auto kind = static_cast<uint8_t>(VarToInt(p[2]));
            const std::string title = VarToStr(p[3]);
            // The four fields change together on the main thread, so the handler that follows sees
            // a matching set.
            s.RunInMainThread([&s, id, action, kind, title] {
                s.UndoId = id;
                s.UndoAction = action;
                s.UndoObjectKind = kind;
                s.UndoTitle = title;
                if (s.OnUndoListChanged) s.OnUndoListChanged(s);
            });
        },
        4, false);
    RegisterMethod(
        "PrimaryServerConnected",
        [self](TngClient& c, const std::vector<Variant>&, Variant*) {
            auto& s = self(c);
            std::lock_guard<std::mutex> guard(s.watchLock_);
            // The watch thread sees the flag after its current sleep of PollInterval and checks at
            // once instead of waiting for CheckInterval. The lock keeps the thread object from
            // being replaced meanwhile.
            if (s.watch_ && !s.watch_->Finished()) s.watch_->CheckNow = true;
        },
        0, false);
    RegisterMethod(
        "ServerOptionsChanged",
        [self](TngClient& c, const std::vector<Variant>&, Variant*) {
            auto& s = self(c);
            // Reads the same record as the logon, so account flags, server version and backup
            // hosts follow a change during the session.
            s.RunInMainThread([&s] { s.GetServerInfo(); });
        },
        0, false);
}

} // namespace kastelo
