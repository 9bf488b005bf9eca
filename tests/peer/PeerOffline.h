#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

class TPeerModel;

// Copies of databases for portable installations and offline data, over the model.
// On the server:
//   "GetPortable" [ids ";"-separated, read-only]: offers, through "AcceptPortableFile",
//     "SetFileContents" and "FinishFileExtraction" on the client, the local server program
//     "server" (a launcher of this program), "server.ini" and "dbs/<id>.fdb" per database (a copy of the
//     model's rows of that database and the shared tables) -> [user name, message text, False].
//     A selection naming a database the model does not know is left to the session's own
//     "GetPortable" (its test files).
//   "ApplyPortableChanges" [db, element 0, inserts id, updates id, deletes id]: fetches the three
//     offered change files with "GetFileContents" and applies them -> [inserts, updates, deletes,
//     errors, error text] (counted over folders and records).
// On a local server (ServeLocal):
//   "GetPortableChanges" [db]: Null when the copy is as it was delivered, else [db, paths of the
//     inserts, updates and deletes files] written beside the copy.
// Control methods:
//   "Peer.Offline.Fault" [method, n]: the next call of "GetPortable" that sends more than n files
//     fails after n of them ("GetPortable.short": the next file ends at half its announced size
//     and is finished as if complete); of "ApplyPortableChanges" or "GetPortableChanges", before anything is
//     applied;
//   "Peer.Offline.AddFile" [name, subfolder, bytes]: one more file for "GetPortable";
//   "Peer.Offline.Message" [text]: the message text that "GetPortable" answers.
class TPeerOffline
{
public:
    static constexpr const char* FaultMessage = "The stand-in failed in the middle of the transfer.";
    static constexpr const char* ServerFile = "server";
    static constexpr const char* ServerIniFile = "server.ini";
    static constexpr const char* DatabaseFolder = "dbs";

    explicit TPeerOffline(TPeerModel& model);
    ~TPeerOffline();
    TPeerOffline(const TPeerOffline&) = delete;
    TPeerOffline& operator=(const TPeerOffline&) = delete;

    // Serves the copies in the data folder (where server.ini and dbs/ are): loads them into the
    // model, takes the account of server.ini and writes every change back into the copies.
    void ServeLocal(const std::string& folder);

    // The local server's command line as the client starts it: "-a", "-p", "-id:CHANNEL", with the
    // launcher's "--local-data FOLDER" (else the program's own folder).
    static bool IsLocalServerCommand(const std::vector<std::string>& args, std::string& channel,
                                     std::string& folder);

private:
    using TTableSet = std::map<std::string, std::vector<uint8_t>>; // table name -> packet bytes
    TTableSet Snapshot(const std::string& db);
    void SaveLocal();
    Variant GetPortable(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetPortableChanges(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyPortableChanges(TPeerConnection& c, const std::vector<Variant>& p);
    bool TakeFault(const std::string& method, int& after);

    TPeerModel& model_;
    std::mutex lock_;
    std::map<std::string, int> faults_;
    struct TExtra {
        std::string Name, SubFolder;
        std::vector<uint8_t> Data;
    };
    std::vector<TExtra> extra_;
    std::string message_;
    // Local server: the data folder and the copies as delivered, per database.
    std::string folder_;
    std::map<std::string, TTableSet> delivered_;
};

} // namespace kastelo::peer
