/*
 * Plays the server side of a session for tests: it parses the session's command-line options,
 * answers the logon commands and registers the methods a client calls. A connection moves from
 * logged on, through the second factor where required, to attached, and the ordinary methods
 * demand the attached state. The "Peer.Session" control methods skip that demand, so a test can
 * prepare data from a connection without a session. One non-recursive mutex guards options,
 * accounts, connection states and stored data. Hooks and calls to the client run outside it,
 * because they may come back into this class or wait for an answer.
 */
#include "tests/peer/PeerSession.h"

#include "core/common/StrCipher.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::peer
{

namespace
{

// The pages are lines of name=value, the same form in which MFAStep reads the client's answer.
constexpr const char* AuthPage =
    "status=auth\r\nmsg=Confirm your logon.\r\nprovider=Peer OTP\r\nname=Peer OTP\r\nprovider_code=totp\r\n"
    "mobile_app=Peer Authenticator\r\ndevice_count=1\r\ndev1_id=D1\r\ndev1_display_name=Phone\r\n"
    "dev1_caps=push,sms,passcode\r\nlast_device=D1";
// Sent together with the image below until the client answers with status=enroll and a secret.
constexpr const char* EnrollPage =
    "status=enroll\r\nmsg=Enrol a device.\r\nprovider=Peer OTP\r\nsecret_src=0\r\nsecret=JBFHX9CSUMMI2IFV\r\n"
    "enroll_image_type=png";
// A 25 x 25 grey-scale PNG drawn like a QR code, for the enrolment page.
const uint8_t EnrollImage[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x19, 0x08, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x82, 0xDA, 0xBF, 0x00,
    0x00, 0x00, 0x8C, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x65, 0x52, 0x01, 0x12, 0x80, 0x30, 0x08, 0xE2,
    0xFF, 0x9F, 0xA6, 0x66, 0xA0, 0xB8, 0x56, 0xDD, 0x96, 0x10, 0xA2, 0x06, 0x78, 0xF1, 0xBD, 0xCE, 0x3D,
    0x8B, 0x67, 0x15, 0x72, 0x8E, 0xDA, 0x1C, 0xF9, 0xF8, 0xB5, 0x51, 0xE7, 0x7C, 0x24, 0xC6, 0x1F, 0x42,
    0x4B, 0x45, 0xD4, 0xAA, 0x05, 0x31, 0xF2, 0xD8, 0x47, 0x65, 0x89, 0x88, 0x7C, 0xA6, 0x64, 0xD1, 0x06,
    0x23, 0xAD, 0xD6, 0x8E, 0x42, 0x0E, 0x17, 0x3D, 0x33, 0x8C, 0x81, 0xEE, 0x87, 0x6D, 0x09, 0x35, 0x5B,
    0xC5, 0xC3, 0xD9, 0xE9, 0x6A, 0x45, 0x4A, 0x87, 0x0D, 0xEE, 0x57, 0xB9, 0x04, 0xC7, 0x41, 0xD7, 0xA9,
    0x18, 0xCC, 0xCC, 0xB6, 0xCB, 0xE3, 0xD8, 0xB7, 0x1F, 0xAC, 0xC6, 0xE5, 0x87, 0x39, 0x53, 0x4E, 0x61,
    0xB8, 0xA6, 0x91, 0x16, 0x88, 0x40, 0x5A, 0xB7, 0x2B, 0x09, 0x02, 0x97, 0xFE, 0xFA, 0x53, 0x34, 0x05,
    0xEE, 0xA1, 0x32, 0x1A, 0xFA, 0xF1, 0x1F, 0x3D, 0xC1, 0x13, 0xFB, 0xA4, 0xBB, 0xE0, 0xC2, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
};

// Builds a complete error packet for SendRaw. The sequence of the failed request goes into both
// the packet header and the value, next to the command, so the error can be matched to its
// request.
std::vector<uint8_t> ErrorBytes(const std::string& message, int code, uint16_t command, uint8_t sequence)
{
    const Variant v = ngVarArray({ngWideFromUtf8(message), Variant(int32_t(code)), Variant(false),
                                  Variant(int32_t(command)), Variant(int32_t(sequence))});
    return PeerPacketBytes(ngKindVariant, ngCmdError, sequence, ngVariantLengthField, PeerVariantBytes(v));
}

// stoi throws for text that does not start with a number and for one outside the int range; both
// become an EngError that quotes the text. It stops at the first character that is no digit, so
// "12x" gives 12.
int ToInt(const std::string& s)
{
    try {
        return std::stoi(s);
    } catch (...) {
        throw EngError("Invalid number: \"" + s + "\".");
    }
}

} // namespace

// Takes the session's options out of args and leaves all other arguments there in their old order,
// for whoever parses them next.
TPeerSessionOptions TakeSessionOptions(std::vector<std::string>& args)
{
    TPeerSessionOptions o;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not see it as an option. With "--logon-error 3
        // x" it returns "3" at index 1, and the loop goes on with "x", which stays in args. The
        // next argument is taken whatever it looks like.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw EngError("Option " + a + " needs a value.");
            return args[++i];
        };
        // --must-change-password may be repeated, each time adding a user, while the other valued
        // options keep their last value. --mfa-enroll switches the second factor on as well, so
        // --mfa is not needed beside it.
        if (a == "--session")
            o.Enabled = true;
        else if (a == "--key-digest")
            o.KeyDigest = value();
        else if (a == "--backup-hosts")
            o.BackupHosts = value();
        else if (a == "--backup-server")
            o.BackupServer = true;
        else if (a == "--connection-password")
            o.ConnectionPassword = value();
        else if (a == "--logon-error")
            o.LogonErrorCode = ToInt(value());
        else if (a == "--must-change-password")
            o.MustChange.insert(value());
        else if (a == "--mfa")
            o.RequireMFA = true;
        else if (a == "--mfa-enroll")
            o.RequireMFA = o.MFAEnroll = true;
        else if (a == "--mfa-passcode")
            o.MFAPasscode = value();
        else
            rest.push_back(a);
    }
    // Replaced after the loop because the loop holds references into args. When a value is missing
    // or no number, the exception leaves args unchanged.
    args = rest;
    return o;
}

// Written by hand, so an option added to TakeSessionOptions has to be added here too.
std::string PeerSessionUsage()
{
    return "Session: --session [--key-digest B64] [--backup-hosts TEXT] [--backup-server]\n"
           "         [--connection-password TEXT] [--logon-error CODE] [--must-change-password USER]\n"
           "         [--mfa] [--mfa-enroll]\n"
           "         [--mfa-passcode DIGITS]\n";
}

TPeerSession::TPeerSession(TPeerServer& server, TPeerSessionOptions options)
    : server_(server), opts_(std::move(options))
{
    // This handler and the methods capture this, so the session must live as long as the server
    // may call them.
    server_.OnCommand = [this](TPeerConnection& c, TngPacket& p) { return OnCommand(c, p); };
    AddMethods();
}

// Empty until the attach succeeds, even if the logon has already been accepted.
std::string TPeerSession::AttachedUser(TPeerConnection& conn)
{
    std::lock_guard<std::mutex> guard(lock_);
    const Conn& c = State(conn);
    return c.Attached ? c.User : std::string();
}

// The value of Now() when the attach was accepted, or 0 for a connection that is not attached.
double TPeerSession::AttachTime(TPeerConnection& conn)
{
    std::lock_guard<std::mutex> guard(lock_);
    const Conn& c = State(conn);
    return c.Attached ? c.AttachTime : 0;
}

// An existing account gets the new password.
void TPeerSession::AddAccount(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> guard(lock_);
    accounts_[user] = password;
}

// Does nothing for an unknown user. Connections already logged on as that user keep their state.
void TPeerSession::RemoveAccount(const std::string& user)
{
    std::lock_guard<std::mutex> guard(lock_);
    accounts_.erase(user);
}

// An unknown user also gives an empty text, so the result alone does not tell whether the account
// exists.
std::string TPeerSession::PasswordOf(const std::string& user)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = accounts_.find(user);
    return it == accounts_.end() ? std::string() : it->second;
}

void TPeerSession::RenameAccount(const std::string& from, const std::string& to)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = accounts_.find(from);
    // Without the test for equal names, the erase below would delete the very account that was
    // just written.
    if (it == accounts_.end() || from == to) return;
    accounts_[to] = it->second;
    accounts_.erase(from);
}

// Creates a blank state at the first use of a connection's id. It does not lock: the caller must
// hold lock_ and keep it for as long as it uses the reference.
TPeerSession::Conn& TPeerSession::State(TPeerConnection& conn)
{
    return conns_[conn.Id()];
}

// True means the command was handled here and its reply or error has been sent; false leaves it to
// the caller.
bool TPeerSession::OnCommand(TPeerConnection& conn, TngPacket& p)
{
    switch (p.Command) {
    case ngCmdIdentity: {
        std::string required;
        {
            // Copied under the lock because "Peer.Session.Set" can change the password from
            // another connection.
            std::lock_guard<std::mutex> guard(lock_);
            required = opts_.ConnectionPassword;
        }
        // Only the session's 404-byte form carries the connection password; the base form of
        // the tests' control connections is let through.
        if (!required.empty() && p.Data.size() >= 404) {
            // The field takes the 51 bytes from offset 349 up to 400, so the size test above
            // covers the whole read.
            const std::string given = GetShortString(p.Data.data() + 349, 51);
            if (given != required) {
                conn.SendRaw(ErrorBytes(ConnectionPasswordMessage, 2, p.Command, p.Sequence));
                return true;
            }
        }
        conn.ReplyValue(p, 0);
        return true;
    }
    case ngCmdLogon: {
        const TngLogonRecord r = ParseLogonRecord(p.Data.data(), p.Data.size());
        // Asked before the session's lock is taken: the accounts take the model's lock.
        const bool disabled = AccountDisabled && AccountDisabled(r.UserName);
        std::lock_guard<std::mutex> guard(lock_);
        // A forced error comes before any look at the account, so even a right password gets it.
        // Code 3 brings the password change message, any other code the secondary one.
        if (opts_.LogonErrorCode != 0) {
            conn.SendRaw(ErrorBytes(opts_.LogonErrorCode == 3 ? PasswordChangeMessage : SecondaryMessage,
                                    opts_.LogonErrorCode, p.Command, p.Sequence));
            return true;
        }
        auto it = accounts_.find(r.UserName);
        // A disabled account fails whatever it sends. The shared key digest, when set, works in
        // place of the account's own password, but the user must still be a known account.
        const bool ok = !disabled && it != accounts_.end() &&
                        (PeerCredentialMatches(r.Credential, it->second) ||
                         (!opts_.KeyDigest.empty() && PeerCredentialMatches(r.Credential, opts_.KeyDigest)));
        Conn& c = State(conn);
        // Asked after the credential matched, so a wrong password gets the plain refusal. The
        // connection stays logged off and cannot attach, but the user is kept because the password
        // change that follows looks the account up by it.
        if (ok && opts_.MustChange.count(r.UserName)) {
            c.LoggedOn = false;
            c.MustChange = true;
            c.User = r.UserName;
            conn.SendRaw(ErrorBytes(PasswordChangeMessage, 3, p.Command, p.Sequence));
            return true;
        }
        // A failed logon also drops an earlier logon of the same connection.
        c.LoggedOn = ok;
        c.User = ok ? r.UserName : std::string();
        if (ok)
            conn.ReplyValue(p, 0);
        else
            conn.SendRaw(ErrorBytes(LogonRefusedMessage, 1, p.Command, p.Sequence));
        return true;
    }
    case ngCmdAttach: {
        const TngAttachRecord r = ParseAttachRecord(p.Data.data(), p.Data.size());
        bool attached = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            Conn& c = State(conn);
            // The first failing test decides the error: logon, then service name, then second
            // factor. Code 6 stands for the missing second factor, while the other two answer with
            // code 1.
            if (!c.LoggedOn)
                conn.SendRaw(ErrorBytes(TPeerServer::NotLoggedOnMessage, 1, p.Command, p.Sequence));
            else if (r.ServiceName != TPeerServer::ServiceName)
                conn.SendRaw(ErrorBytes(FormatMessage(TPeerServer::UnknownServicePattern, {r.ServiceName}), 1,
                                        p.Command, p.Sequence));
            else if (opts_.RequireMFA && !c.MFADone)
                conn.SendRaw(ErrorBytes(MFARequiredMessage, 6, p.Command, p.Sequence));
            else {
                c.Attached = true;
                c.AttachTime = Now();
                conn.ReplyValue(p, 0);
                attached = true;
            }
        }
        // Called after the lock is released and the reply is sent. A hook that asks for
        // AttachedUser would otherwise block on lock_ for good.
        if (attached && OnAttached) OnAttached(conn);
        return true;
    }
    case ngCmdMFA: {
        {
            // The lock ends with this block because MFAStep takes it again.
            std::lock_guard<std::mutex> guard(lock_);
            if (!State(conn).LoggedOn) {
                conn.SendRaw(ErrorBytes(TPeerServer::NotLoggedOnMessage, 1, p.Command, p.Sequence));
                return true;
            }
        }
        try {
            conn.ReplyVariant(p, MFAStep(conn, p.Value));
        } catch (const EngError& e) {
            // A wrong passcode arrives here as an exception with code 4 and goes out as an error
            // to the same request.
            conn.SendRaw(ErrorBytes(e.what(), e.ErrorCode, p.Command, p.Sequence));
        }
        return true;
    }
    case ngCmdChangePassword: {
        // The items are the new password, the current one and the name of another account. A value
        // that is no array gives no items and is refused below as not logged on.
        const auto items = ngIsArray(p.Value) ? ngArrayItems(p.Value) : std::vector<Variant>();
        // A non-empty third item selects the change for another account. The hook gets the
        // connection, so it can judge who is asking, and it refuses by throwing EngError.
        if (items.size() == 3 && ngIsText(items[2]) && !ngVarToStr(items[2]).empty() && SetOtherPassword) {
            // Another account's password, set by an administrator: no current password.
            try {
                SetOtherPassword(conn, ngVarToStr(items[2]),
                                 DecryptStr(ngVarToStr(items[0]), TPassphraseKind::Credentials));
                conn.ReplyValue(p, 0);
            } catch (const EngError& e) {
                conn.SendRaw(ErrorBytes(e.what(), e.ErrorCode, p.Command, p.Sequence));
            }
            return true;
        }
        std::lock_guard<std::mutex> guard(lock_);
        Conn& c = State(conn);
        auto it = accounts_.find(c.User);
        // A connection whose logon ended in a demand for a new password is let through here
        // although it is not logged on. An account removed since the logon is refused in the same
        // way.
        if ((!c.LoggedOn && !c.MustChange) || items.size() != 3 || it == accounts_.end()) {
            conn.SendRaw(ErrorBytes(TPeerServer::NotLoggedOnMessage, 1, p.Command, p.Sequence));
            return true;
        }
        const SecureString fresh = DecryptStr(ngVarToStr(items[0]), TPassphraseKind::Credentials);
        const SecureString current = DecryptStr(ngVarToStr(items[1]), TPassphraseKind::Credentials);
        // A forced change follows a logon that proved the current password already.
        if (!c.MustChange && std::string(current.begin(), current.end()) != it->second) {
            conn.SendRaw(ErrorBytes(WrongPasswordMessage, 1, p.Command, p.Sequence));
            return true;
        }
        it->second.assign(fresh.begin(), fresh.end());
        // Clears the demand for the user and for this connection. LoggedOn stays false, so the
        // client has to log on again with the new password before it can attach.
        if (c.MustChange) {
            opts_.MustChange.erase(c.User);
            c.MustChange = false;
        }
        conn.ReplyValue(p, 0);
        return true;
    }
    default:
        return false;
    }
}

// One step of the second factor, shared by the MFA command and the "PerformMFA" method. Null means
// the factor is accepted; an array holds the next page to show. A client may send nothing first,
// get the logon page, then answer with status=auth, method=passcode and the digits to receive
// Null.
Variant TPeerSession::MFAStep(TPeerConnection& conn, const Variant& request)
{
    TStringList req;
    // A request that is no text leaves the list empty, so both status and method are empty and the
    // client gets a first page.
    if (ngIsText(request)) req.SetTextStr(ngVarToStr(request));
    const std::string status = req.Values("status");
    const std::string method = req.Values("method");
    std::lock_guard<std::mutex> guard(lock_);
    Conn& c = State(conn);
    if (status == "auth") {
        if (method == "passcode") {
            // Throws before MFADone is set, so the client may simply try again.
            if (req.Values("passcode") != opts_.MFAPasscode) throw EngError(WrongPasscodeMessage, 4);
            c.MFADone = true;
            return Variant::Null();
        }
        // These two succeed at once, as if the user had confirmed on the device.
        if (method == "push" || method == "phone") {
            c.MFADone = true;
            return Variant::Null();
        }
        // Any other method, "sms" for example, gets the logon page again.
        return ngVarArray({Variant(AuthPage)});
    }
    // Any non-empty secret counts as enrolled; it is not compared with the one on the page.
    // Enrolling does not pass the factor: the logon page follows, and MFADone is still false.
    if (status == "enroll" && !req.Values("secret").empty()) c.Enrolled = true;
    if (opts_.MFAEnroll && !c.Enrolled)
        return ngVarArray({Variant(EnrollPage), ngByteArray(EnrollImage, sizeof EnrollImage)});
    return ngVarArray({Variant(AuthPage)});
}

// Being logged on is not enough. It takes lock_ itself, so callers must not hold it yet.
void TPeerSession::RequireSession(TPeerConnection& conn)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!State(conn).Attached) throw EPeerError(TPeerServer::NotLoggedOnMessage, 1);
}

// Starts from the standard answer for the user and overwrites single items by position. Index 12
// is written without a test, so that answer must have at least 13 items.
Variant TPeerSession::ServerInfo(TPeerConnection& conn)
{
    std::vector<Variant> info;
    std::string user;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Conn& c = State(conn);
        user = c.User;
        info = ngArrayItems(PeerServerInfo(c.User));
        info[7] = Variant(opts_.BackupHosts);
        info[11] = Variant(opts_.RequireMFA);
        info[12] = Variant(int32_t(opts_.BackupServer ? 1 : 0));
        // Zero means no version was set and keeps the standard one.
        if (opts_.ServerVersion != 0) info[10] = Variant(opts_.ServerVersion);
        // Cuts the list to indexes 0 to 8 after the writes above, which need the full length. The
        // size tests below then skip items 9 and 11.
        if (shortInfo_) info.resize(9);
    }
    // The account's id in the model, outside the session's lock.
    if (UserIdOf && info.size() > 9)
        if (const std::string id = UserIdOf(user); !id.empty()) info[9] = ngWideFromUtf8(id);
    // The hook can turn the flag on but not off: a false answer leaves what RequireMFA put there.
    if (MfaOffered && info.size() > 11 && MfaOffered()) info[11] = Variant(true);
    return ngVarArray(info);
}

// Turns a missing or failed answer of the client into an error of the method that called it, with
// the client's own message and code. A transfer therefore stops at the first failed step.
void TPeerSession::CheckClientReply(const TPeerClientReply& r)
{
    if (!r.Answered) throw EPeerError("The client did not answer.");
    if (r.IsError) throw EPeerError(r.ErrorMessage, r.ErrorCode);
}

// The ordinary methods begin with RequireSession; the control methods further down do not call it.
void TPeerSession::AddMethods()
{
    server_.AddMethod("GetServerInfo", [this](TPeerConnection& c, const std::vector<Variant>&) {
        RequireSession(c);
        return ServerInfo(c);
    });
    server_.AddMethod("PerformMFA", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        return MFAStep(c, p.empty() ? Variant::Null() : p[0]);
    });
    server_.AddMethod("GetUserRightsPacket", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        const std::string id = p.empty() ? std::string() : ngVarToStr(p[0]);
        std::string user;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A packet stored by "Peer.Session.SetRights" for this id wins over the hook.
            // Otherwise the user is copied under the lock and the hook is asked after its release.
            auto it = rights_.find(id);
            if (it != rights_.end()) return it->second;
            user = State(c).User;
        }
        return RightsPacket ? RightsPacket(user, id) : Variant::Null();
    });
    server_.AddMethod("GetSettings", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        std::lock_guard<std::mutex> guard(lock_);
        auto it = settings_.find(p.empty() ? std::string() : ngVarToStr(p[0]));
        // A name never stored reads as an empty text, not as an error.
        return it == settings_.end() ? Variant("") : Variant(it->second);
    });
    server_.AddMethod("SetSettings", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        if (p.size() != 2) throw EPeerError("SetSettings needs [name, text].");
        std::lock_guard<std::mutex> guard(lock_);
        // Null removes the entry, while an empty text is stored as such. "Peer.Session.Settings"
        // shows the difference.
        if (p[1].IsNull())
            settings_.erase(ngVarToStr(p[0]));
        else
            settings_[ngVarToStr(p[0])] = ngVarToStr(p[1]);
        return Variant();
    });
    server_.AddMethod("ExtractFile", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        if (p.size() != 2) throw EPeerError("ExtractFile needs [database id, file id].");
        File f;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Stored files are found by the file id alone; the database id matters just for the
            // FileSource hook, which is asked when no stored file matches.
            auto it = files_.find(ngVarToStr(p[1]));
            if (it != files_.end()) {
                // A copy, so that the lock is not held while the client receives the contents.
                f = it->second;
                found = true;
            }
        }
        if (!found && FileSource)
            found = FileSource(c, ngVarToStr(p[0]), ngVarToStr(p[1]), f.Name, f.Data, f.Time);
        if (!found) throw EPeerError("Unknown file.");
        // The test for offset 0 lets an empty file through once, so the client still gets one call
        // with its name and no bytes. A file of two chunks and 5 bytes goes out in three calls,
        // the last with 5 bytes.
        for (size_t off = 0; off < f.Data.size() || off == 0; off += ChunkSize) {
            const size_t n = std::min(ChunkSize, f.Data.size() - off);
            CheckClientReply(c.CallClient(
                "SetFileContents", ngVarArray({Variant(f.Name), ngByteArray(f.Data.data() + off, n)})));
            if (f.Data.empty()) break;
        }
        const TPeerClientReply done = c.CallClient("FinishFileExtraction", ngVarArray({f.Time, f.Time}));
        CheckClientReply(done);
        // The text the client returned on finishing becomes the result of the whole call.
        return Variant(ngVarToStr(done.Result));
    });
    server_.AddMethod("GetPortable", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        RequireSession(c);
        // An empty result from the hook means it did not take the call, and the files added by
        // "Peer.Session.AddPortable" are offered instead.
        if (PortableCall)
            if (Variant r = PortableCall(c, p); !r.IsEmpty()) return r;
        std::vector<File> files;
        {
            std::lock_guard<std::mutex> guard(lock_);
            files = portable_;
        }
        std::vector<File> wanted;
        // The first of two passes asks about each file with a final True and notes which ones the
        // client wants. No contents are sent until all questions are answered.
        for (const auto& f : files) {
            const TPeerClientReply r = c.CallClient(
                "AcceptPortableFile", ngVarArray({Variant(f.Name), Variant(f.SubFolder),
                                                  Variant(int64_t(f.Data.size())), f.Time, Variant(true)}));
            CheckClientReply(r);
            if (ngVarToBool(r.Result)) wanted.push_back(f);
        }
        // The second pass announces each wanted file again, now with False, and then sends its
        // contents in one piece and finishes it. With three files offered and one declined, the
        // method returns 2.
        for (const auto& f : wanted) {
            CheckClientReply(c.CallClient(
                "AcceptPortableFile", ngVarArray({Variant(f.Name), Variant(f.SubFolder),
                                                  Variant(int64_t(f.Data.size())), f.Time, Variant(false)})));
            CheckClientReply(c.CallClient(
                "SetFileContents", ngVarArray({Variant(f.Name), ngByteArray(f.Data.data(), f.Data.size())})));
            CheckClientReply(c.CallClient("FinishFileExtraction", ngVarArray({f.Time, f.Time})));
        }
        return Variant(int32_t(wanted.size()));
    });

    // Control methods.
    server_.AddMethod("Peer.Session.Set", [this](TPeerConnection&, const std::vector<Variant>& p) {
        if (p.size() != 2) throw EPeerError("Peer.Session.Set needs [key, value].");
        const std::string key = ngVarToStr(p[0]);
        // The options are read anew at each command, so a change applies from the next one on. A
        // connection that is already attached stays so when require-mfa is switched on, because
        // the factor is tested at the attach.
        std::lock_guard<std::mutex> guard(lock_);
        if (key == "backup-hosts")
            opts_.BackupHosts = ngVarToStr(p[1]);
        else if (key == "backup-server")
            opts_.BackupServer = ngVarToBool(p[1]);
        else if (key == "require-mfa")
            opts_.RequireMFA = ngVarToBool(p[1]);
        else if (key == "logon-error")
            opts_.LogonErrorCode = ngVarToInt(p[1]);
        else if (key == "connection-password")
            opts_.ConnectionPassword = ngVarToStr(p[1]);
        else if (key == "server-version")
            opts_.ServerVersion = ngVarToInt(p[1]);
        else if (key == "short-info")
            shortInfo_ = ngVarToBool(p[1]);
        else
            throw EPeerError("Unknown session setting \"" + key + "\".");
        return Variant();
    });
    server_.AddMethod("Peer.Session.SetRights", [this](TPeerConnection&, const std::vector<Variant>& p) {
        if (p.size() != 2) throw EPeerError("Peer.Session.SetRights needs [object id, packet].");
        std::lock_guard<std::mutex> guard(lock_);
        // Kept as given and handed back unchanged by "GetUserRightsPacket" for this id.
        rights_[ngVarToStr(p[0])] = p[1];
        return Variant();
    });
    server_.AddMethod("Peer.Session.AddFile", [this](TPeerConnection&, const std::vector<Variant>& p) {
        if (p.size() != 4) throw EPeerError("Peer.Session.AddFile needs [id, name, bytes, time].");
        File f;
        f.Name = ngVarToStr(p[1]);
        const auto bytes = VarArrayBytes(p[2]);
        f.Data.assign(bytes.begin(), bytes.end());
        f.Time = p[3];
        std::lock_guard<std::mutex> guard(lock_);
        // A second file with the same id replaces the first.
        files_[ngVarToStr(p[0])] = std::move(f);
        return Variant();
    });
    server_.AddMethod("Peer.Session.AddPortable", [this](TPeerConnection&, const std::vector<Variant>& p) {
        if (p.size() != 4) throw EPeerError("Peer.Session.AddPortable needs [name, subfolder, bytes, time].");
        File f;
        f.Name = ngVarToStr(p[0]);
        f.SubFolder = ngVarToStr(p[1]);
        const auto bytes = VarArrayBytes(p[2]);
        f.Data.assign(bytes.begin(), bytes.end());
        f.Time = p[3];
        std::lock_guard<std::mutex> guard(lock_);
        // Appended without a look at the name, so files are offered in the order they were added,
        // and one added twice is offered twice.
        portable_.push_back(std::move(f));
        return Variant();
    });
    server_.AddMethod("Peer.Session.Fetch", [](TPeerConnection& c, const std::vector<Variant>& p) {
        if (p.size() != 1) throw EPeerError("Peer.Session.Fetch needs [file id].");
        std::vector<uint8_t> all;
        // Reads a file from the client, the other way round from "ExtractFile". Each call passes
        // the same id, so the client has to keep the position itself. Null ends the loop; an empty
        // piece does not.
        for (;;) {
            const TPeerClientReply r = c.CallClient("GetFileContents", p[0]);
            CheckClientReply(r);
            if (r.Result.IsNull()) break;
            const auto bytes = VarArrayBytes(r.Result);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return ngByteArray(all.data(), all.size());
    });
    server_.AddMethod("Peer.Session.Received", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::vector<Variant> out;
        // Gives one array per packet the server received. For the MFA and password commands the
        // fifth item is the packet's plain value, which is where OnCommand reads their content;
        // for the others it is the parameters.
        for (const auto& r : server_.Received())
            out.push_back(
                ngVarArray({Variant(int32_t(r.Connection)), Variant(int32_t(r.Kind)),
                            Variant(int32_t(r.Command)), ngByteArray(r.Raw.data(), r.Raw.size()),
                            (r.Command == ngCmdMFA || r.Command == ngCmdChangePassword) ? r.Value : r.Params,
                            Variant(r.Method)}));
        return ngVarArray(out);
    });
    server_.AddMethod("Peer.Session.Settings", [this](TPeerConnection&, const std::vector<Variant>& p) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = settings_.find(p.empty() ? std::string() : ngVarToStr(p[0]));
        // Null for a name never stored, where "GetSettings" gives an empty text, so a test can
        // tell a removed entry from an empty one.
        return it == settings_.end() ? Variant::Null() : Variant(it->second);
    });
}

} // namespace kastelo::peer
