#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/Wipe.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

// How the stand-in serves the session of the session client.
struct TPeerSessionOptions {
    bool Enabled = false;               // --session
    std::string KeyDigest;              // --key-digest B64: also accepted as the credential
    std::string BackupHosts;            // --backup-hosts TEXT: element 7 of the server information
    bool BackupServer = false;          // --backup-server: element 12 bit 0
    std::string ConnectionPassword;     // --connection-password TEXT: identity without it: code 2
    int LogonErrorCode = 0;             // --logon-error CODE: the logon answered with this error
    std::set<std::string> MustChange;   // --must-change-password USER: code 3 until changed
    bool RequireMFA = false;            // --mfa: the attach wants a second factor (code 6)
    bool MFAEnroll = false;             // --mfa-enroll: an enrolment page with an image comes first
    std::string MFAPasscode = "123456"; // --mfa-passcode DIGITS
    int32_t ServerVersion = 0;          // "server-version": element 10 when set (packed)
};

// Takes the session options out of the argument list (the rest is left for ParsePeerOptions).
TPeerSessionOptions TakeSessionOptions(std::vector<std::string>& args);
std::string PeerSessionUsage();

// Serves the session: identity (connection password, code 2), logon with the enciphered
// credential (password or key-file digest; codes 3 and 5 on request), the attach of "SekvarSvc"
// with the multi-factor exchange (code 6; command 22 before the logon, "PerformMFA" after it;
// code 4 for a wrong passcode), command 21, and the methods "GetServerInfo",
// "GetUserRightsPacket", "GetSettings", "SetSettings", "ExtractFile" and "GetPortable" (with their
// calls of "SetFileContents", "AcceptPortableFile" and "FinishFileExtraction" on the client).
// Control methods for tests (no logon needed):
//   "Peer.Session.Set" [key, value]: "backup-hosts", "backup-server", "require-mfa",
//     "logon-error", "connection-password", "short-info" (a 9-element server information),
//     "server-version" (the packed version in element 10);
//   "Peer.Session.SetRights" [object id, packet bytes or Null];
//   "Peer.Session.AddFile" [file id, name, bytes, modification time];
//   "Peer.Session.AddPortable" [name, subfolder, bytes, time stamp];
//   "Peer.Session.Fetch" [file id]: fetches an offered file with "GetFileContents" until Null;
//   "Peer.Session.Received": [connection, kind, command, raw bytes, parameters, method] of every
//   received packet;
//   "Peer.Session.Settings" [name]: the stored text of a settings section (Null: none).
class TPeerSession
{
public:
    static constexpr const char* MFARequiredMessage = "Multi-factor authentication is required.";
    static constexpr const char* WrongPasscodeMessage = "Incorrect passcode.";
    static constexpr const char* ConnectionPasswordMessage = "A connection password is required.";
    static constexpr const char* PasswordChangeMessage = "The password must be changed.";
    static constexpr const char* SecondaryMessage = "This is a secondary server.";
    static constexpr const char* WrongPasswordMessage = "The current password is incorrect.";
    // A refused logon is an error reply (code 1) that says why, as the server's are.
    static constexpr const char* LogonRefusedMessage = "Invalid user name or password.";
    static constexpr size_t ChunkSize = 32768;

    TPeerSession(TPeerServer& server, TPeerSessionOptions options);
    void AddAccount(const std::string& user, const std::string& password);
    void RemoveAccount(const std::string& user);
    std::string PasswordOf(const std::string& user); // empty when unknown
    // Answers "GetPortable" first; an Empty result leaves the call to the files added here.
    std::function<Variant(TPeerConnection& conn, const std::vector<Variant>& params)> PortableCall;
    void RenameAccount(const std::string& from, const std::string& to);
    // A disabled account's logon is refused like a wrong password.
    std::function<bool(const std::string& user)> AccountDisabled;
    // Command 21 with an account id in its third place: an administrator sets that account's
    // password (raises to refuse; called without the session's lock).
    std::function<void(TPeerConnection& conn, const std::string& accountId, const SecureString& password)>
        SetOtherPassword;

    // The user of a connection whose session is attached; empty otherwise.
    std::string AttachedUser(TPeerConnection& conn);
    // When the session of a connection was attached (TDateTime; 0 when not attached).
    double AttachTime(TPeerConnection& conn);
    // Runs after an attach succeeded (outside the session's lock).
    std::function<void(TPeerConnection& conn)> OnAttached;
    // Answers "GetUserRightsPacket" (user, object id) unless Peer.Session.SetRights set a packet
    // for that id.
    std::function<Variant(const std::string& user, const std::string& id)> RightsPacket;
    // The model's id of an account, answered as the user id of "GetServerInfo".
    std::function<std::string(const std::string& user)> UserIdOf;
    // Whether the server offers multi-factor authentication (element 11 of "GetServerInfo", also
    // true under --mfa).
    std::function<bool()> MfaOffered;
    // "ExtractFile" of a file id that Peer.Session.AddFile did not add: (connection, database,
    // file id, out name, out bytes, out time) -> found; raises to refuse.
    std::function<bool(TPeerConnection& conn, const std::string& db, const std::string& id, std::string& name,
                       std::vector<uint8_t>& data, Variant& time)>
        FileSource;

private:
    struct Conn {
        bool LoggedOn = false;
        bool Attached = false;
        bool MFADone = false;
        bool Enrolled = false;
        bool MustChange = false; // authenticated, but the password must be changed first
        std::string User;
        double AttachTime = 0;
    };
    struct File {
        std::string Name;
        std::vector<uint8_t> Data;
        Variant Time;
        std::string SubFolder;
    };
    bool OnCommand(TPeerConnection& conn, TngPacket& p);
    Conn& State(TPeerConnection& conn); // lock_ held
    Variant MFAStep(TPeerConnection& conn, const Variant& request);
    Variant ServerInfo(TPeerConnection& conn);
    void RequireSession(TPeerConnection& conn);
    void AddMethods();
    static void CheckClientReply(const TPeerClientReply& r);

    TPeerServer& server_;
    std::mutex lock_;
    TPeerSessionOptions opts_;
    std::map<std::string, std::string> accounts_;
    std::map<int, Conn> conns_;
    std::map<std::string, Variant> rights_;
    std::map<std::string, std::string> settings_;
    std::map<std::string, File> files_;
    std::vector<File> portable_;
    bool shortInfo_ = false;
};

} // namespace kastelo::peer
