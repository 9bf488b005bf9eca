#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rpc/ngClient.h"
#include "core/session/ClientUtils.h"
#include "core/session/UserRights.h"
#include "core/settings/BaseAppConfig.h"
#include "core/settings/CustomSettings.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Subscription.h"
#include "platform/rtl/Thread.h"

namespace kastelo
{

class TSekvarClient;

// Where the session client gets its transports from, and what it asks them. The process has one
// (SetSessionTransports); tests install their own.
class TSessionTransports
{
public:
    virtual ~TSessionTransports() = default;
    // A new transport: shared memory to a local server (session-local objects) when Local, else
    // TCP with TLS on.
    virtual TngTransport* CreateTransport(bool Local) = 0;
    // The 16-byte digest of the peer certificate of an open TCP transport; empty when there is
    // none.
    virtual std::vector<uint8_t> PeerCertificateDigest(TngTransport& Transport) = 0;
    // Whether the TLS library can be used (LoadOpenSSL).
    virtual bool TlsAvailable();
};
// Installs the process's transports (nullptr: the built-in ones). The caller keeps ownership.
void SetSessionTransports(TSessionTransports* Transports);
TSessionTransports& SessionTransports();

// The settings store whose sections live on the server ("GetSettings" / "SetSettings").
class TUserSettings : public TCustomSettings
{
public:
    explicit TUserSettings(TSekvarClient& Client) : client_(Client) {}
    bool ReadSection(const std::string& Path) override;
    void WriteSection(const std::string& Path) override;
    void DeleteSection(const std::string& Path) override;
    void GetTree(const std::string& Path, TStringList& Strings, bool OneLevel) override;

private:
    TSekvarClient& client_;
};

// Watches for the primary server while a backup server serves.
class TCheckConnectionThread : public TThread
{
public:
    static constexpr uint32_t PollInterval = 100;
    static constexpr uint32_t CheckInterval = 60000;

    explicit TCheckConnectionThread(TSekvarClient& Client) : client_(Client) {}
    ~TCheckConnectionThread() override { TerminateAndWait(); }
    std::atomic<bool> CheckNow{false};

protected:
    void Execute() override;

private:
    bool PrimaryIsBack();
    TSekvarClient& client_;
};

// The session with one server.
class TSekvarClient : public TngClient, public TConfigurableClient
{
public:
    static constexpr const char* AppName = "Kastelo";
    static constexpr const char* ServiceName = "SekvarSvc";
    static constexpr uint32_t ClientProtocolVersion = 0x0300011A;
    static constexpr int DefaultReplyTimeout = 120000;
    static constexpr int64_t SessionOutgoingLimit = 65536;
    static constexpr int PreLogonMFATimeout = 180000;
    static constexpr size_t IdentitySize = 404;
    static constexpr size_t KeyFileDigestBytes = 64000;
    static constexpr size_t FileChunkSize = 32768;
    static constexpr size_t MaxUserNameLength = 250;
    static constexpr size_t MaxCredentialLength = 100;
    static constexpr size_t MaxConnectionPasswordLength = 50;
    static constexpr double PortableTimeTolerance = 2.0 / 86400.0;
    static constexpr uint32_t StopWaitStep = 20;

    static constexpr uint8_t ModeLocal = 0x01;
    static constexpr uint32_t FlagKeyFile = 0x02;
    static constexpr uint32_t FlagRemovableOrNoKey = 0x04;
    static constexpr uint32_t FlagBackup = 0x10;

    static constexpr int ErrConnectionPassword = 2;
    static constexpr int ErrPasswordChange = 3;
    static constexpr int ErrFactorFailed = 4;
    static constexpr int ErrSecondary = 5;
    static constexpr int ErrMFARequired = 6;

    static constexpr const char* CannotLoadOpenSSLMessage = "Cannot load OpenSSL library files.";
    static constexpr const char* FingerprintNotSetMessage = "The server TLS fingerprint is not set.";
    static constexpr const char* FingerprintInvalidMessage = "The server TLS fingerprint is invalid.";
    static constexpr const char* UnableToConnectPattern = "Unable to connect to host '%s', port '%s'.";
    static constexpr const char* KeyFileErrorMessage = "Error reading key file.";
    static constexpr const char* FileNotFoundMessage = "File not found.";
    static constexpr const char* CopyingFilesMessage = "Copying files from the server...";
    static constexpr const char* UserNameTooLongMessage = "The user name is longer than 250 characters.";
    static constexpr const char* CredentialTooLongMessage =
        "The password is too long to be sent to the server.";
    static constexpr const char* ConnectionPasswordTooLongMessage =
        "The connection password is longer than 50 characters.";
    static constexpr const char* UnsafeFileNamePattern = "The server sent an unsafe file name: '%s'.";
    static constexpr const char* IncompleteFilePattern = "The file '%s' arrived with %d bytes instead of %d.";
    // A refusal that came as a bare result, without a text of the server's.
    static constexpr const char* LogonRefusedPattern = "The server refused the logon (code %d).";

    explicit TSekvarClient(uint8_t ModeFlags = 0);
    ~TSekvarClient() override;

    // Connection configuration.
    void SetLocalMode(bool On);
    bool GetLocalMode() const { return (modeFlags_ & ModeLocal) != 0; }
    void SetHost(const std::string& Hosts) override;
    std::string GetHost() const;
    void SetPort(const std::string& Port) override;
    std::string GetPort() const;
    void SetServerFingerprint(const std::string& Fingerprint) override { ServerFingerprint = Fingerprint; }

    void SetConnected(bool On) override;
    // 0 when the session is ready, otherwise the server's logon result.
    int Logon(const std::string& UserName, const std::string& Password) override;
    // Logon for the windows and scripts: a refusal raises what the server said (its error reply,
    // text and code, passes on unchanged); a bare non-zero result raises LogonRefusedPattern.
    void LogonOrRaise(const std::string& UserName, const std::string& Password);
    bool IsLoggedOn() const { return IsConnected() && loggedOn_.load(); }
    virtual void ResetConnectionState();
    void GetServerInfo();

    // Rights.
    bool HasRight(const std::string& DatabaseId, uint16_t Right, const std::string& FolderId = {},
                  const std::string& ObjectId = {});
    // None when not logged on; fetched once per id and cached.
    std::shared_ptr<TUserRights> GetUserRights(const std::string& ObjectId);
    void ClearRightsCache();
    // HasRight answered from the rights cache alone, never calling the server: while the rights
    // of the database (or the general rights, "") are not cached the answer is false and the
    // missing id is added to Missing. FetchMissingRights fetches them later.
    bool HasCachedRight(const std::string& DatabaseId, uint16_t Right, const std::string& FolderId = {},
                        const std::string& ObjectId = {}, std::vector<std::string>* Missing = nullptr);
    // Fetches the rights of the given ids that are not cached yet; true when any was fetched.
    bool FetchMissingRights(const std::vector<std::string>& Ids);

    // Files.
    std::string AddOutgoingFile(const std::string& FileName);
    // Withdraws every offer of these files.
    void RemoveOutgoingFiles(const std::vector<std::string>& FileNames);
    std::string ExtractFile(const std::string& DatabaseId, const std::string& FileId,
                            const std::string& DestFolder, const std::string& TargetName);
    Variant GetPortable(const std::string& Selection, const std::string& DestFolder, TStringList* FileList,
                        bool Flag);
    void ResetFileTransfer();
    // The local files offered for upload since the last reset.
    std::vector<std::string> OfferedFileNames();
    void FinishTransfer();
    std::unique_ptr<TStream> OpenFile(const std::string& FileName, uint32_t Mode);
    // Reports progress on the main thread; a handler's exception comes back here as an EngError.
    void DoProgress(const std::string& Text, uint8_t Kind, int64_t Value, TThread* Thread = nullptr);

    TUserSettings& GetUserSettings();

    // Multi-factor exchange.
    bool PerformMFA(const Variant& FirstRequest);
    virtual bool RunMFA();
    bool PerformUserMFA(const std::string& AccountName, const std::string& AccountId,
                        const std::vector<uint8_t>& Sid);
    void PreLogonMFA(const Variant& Request, Variant& Answer);
    virtual bool DoMFAPrompt(TStringList& List, TStream* Stream);

    // Configuration and state.
    std::string ServerFingerprint;
    std::string KeyFile;
    std::string ConnectionPassword;
    uint32_t LocaleId = 1033;
    uint32_t FileVersion = 0;
    // Tells whether a path lies on a removable drive (replaceable for tests).
    std::function<bool(const std::string& Path)> IsRemovablePath;

    std::string ConnectedHost() const;
    bool Backup() const { return backup_.load(); }
    std::string AlternateHosts() const;
    std::string BackupHosts() const;
    // The server-reported backup hosts kept from an earlier session (";"-separated).
    void SetBackupHosts(const std::string& Hosts);
    bool WatchThreadRunning() const;
    uint8_t ModeFlags() const { return modeFlags_; }
    std::string SessionLogonName() const;

    // Server information.
    std::string UserDisplayName;
    int AccountFlags = 0;
    std::string UserId;
    uint32_t ServerVersion = 0;
    bool MFAAvailable = false;

    // Undo state of the session, from the server's notices; cleared when a connection opens, so
    // the next user of the program is not offered the last user's change (main thread).
    int32_t UndoId = 0;
    uint8_t UndoAction = 0;
    uint8_t UndoObjectKind = 0;
    std::string UndoTitle;

    // Events: a handler that captures its subscriber is installed with Subscribe and kept by
    // the subscriber's token (platform/rtl/Subscription.h).
    THook<void(TSekvarClient&, const std::exception&)> OnError;
    THook<void(const std::string& Text, uint8_t Kind, int64_t Value)> OnProgress;
    THook<void(TSekvarClient&, const std::string&)> OnFormFillInfoChanged;
    THook<void(TSekvarClient&, const Variant& DbId, const Variant& Path, int Flags)> OnDbDataChanged;
    THook<void(TSekvarClient&)> OnUpdateConnections;
    THook<void(TSekvarClient&)> OnUndoListChanged;
    THook<void(TSekvarClient&, const std::string& ObjectId)> OnPermissionsChanged;
    THook<std::unique_ptr<TStream>(TSekvarClient&, const std::string& FileName, uint32_t Mode)> OnOpenFile;
    THook<bool(TSekvarClient&, TStringList& List, TStream* Stream)> OnMFA;
    // Drops every event's handler (the data module's shut-down, before any window goes).
    void ClearEvents();

    // Builds the identity record from its 337-byte base form (exposed for tests).
    std::vector<uint8_t> BuildIdentity(const uint8_t* Base, size_t Size);
    // The key-file digest: SHA-256 of the first 64000 bytes, as Base64.
    static std::string KeyFileDigest(const std::string& FileName);
    // Joins a server-given name to a destination folder; refuses anything that leaves it.
    static std::string SafeTargetPath(const std::string& Folder, const std::string& SubFolder,
                                      const std::string& Name);

protected:
    void TransportConnected() override;
    void TransportDisconnected() override;
    void DoError(const std::exception& E) override;
    void SendIdentity(const uint8_t* Base, size_t Size) override;
    void Notify(int Code, intptr_t WParam) override;

private:
    friend class TCheckConnectionThread;
    void RegisterServerMethods();
    void ConnectTcp();
    void StartWatch();
    void StopWatch();
    void DropCaches();
    std::shared_ptr<TUserRights> FetchRights(const std::string& ObjectId);
    void CloseTransferFile();

    // Server-callable methods.
    Variant GetFileContents(const std::string& Id);
    void SetFileContents(const std::string& Name, const Variant& Data);
    Variant FinishFileExtraction(const Variant& Created, const Variant& Modified);
    bool AcceptPortableFile(const std::string& Name, const std::string& SubFolder, int64_t Size,
                            const Variant& Stamp, bool Check);

    uint8_t modeFlags_;
    std::atomic<bool> loggedOn_{false};
    std::atomic<bool> backup_{false};
    std::atomic<bool> checkFingerprint_{false};
    std::atomic<bool> transportOpened_{false};
    mutable std::mutex stateLock_;
    std::string logonName_;
    std::string alternates_;
    std::string backupHosts_;
    std::string connectedHost_;

    std::mutex rightsLock_;
    std::shared_ptr<TUserRights> generalRights_;
    std::vector<std::shared_ptr<TUserRights>> objectRights_;

    std::unique_ptr<TUserSettings> userSettings_;

    std::mutex watchLock_;
    std::unique_ptr<TCheckConnectionThread> watch_;

    // Transfers (listener thread).
    std::recursive_mutex fileLock_;
    TStringList offeredFiles_;
    std::unique_ptr<TStream> transferFile_;
    std::string transferFileName_;
    std::string transferReadId_;
    std::string progressText_;
    std::string destFolder_;
    std::string targetName_;
    int64_t byteTotal_ = 0;
    TStringList* portableList_ = nullptr;
    int64_t expectedSize_ = -1; // the size the server announced for the portable file being received
};

} // namespace kastelo
