#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Wipe.h"

class QObject;

namespace kastelo
{

class TSekvarClient;
class TStringList;
class TPortableProgressForm;

// What the installer needs of the running program.
struct TPortableEnvironment {
    // Starts the local server of a data folder on a shared-memory channel / stops it.
    std::function<void(const std::string& DataFolder, const std::string& Channel)> StartLocalServer;
    std::function<void(const std::string& Channel)> StopLocalServer;
    std::string StagingFolder;   // where the server's files arrive first, with a trailing "/"
    std::string ProgramFile;     // the running program, copied by a full installation
    std::string LanguageCode;    // the current language's file code ("" none)
    std::string TemplatesFolder; // the print templates (copied when the server asks for them)
    std::string LastUser;        // written to the portable settings when not empty
    SecureString Password;       // the main server entry's stored password
};

// Builds and refreshes portable installations and offline copies: fetches the server's files
// ("GetPortable") into a staging folder, copies them into the destination, writes the portable
// settings file and, when the destination holds writable databases, first sends the changes
// made there to the server ("GetPortableChanges" on a local server started for it,
// "ApplyPortableChanges" on the server).
class TPortableInstaller
{
public:
    static constexpr const char* DataFolderName = "Kastelo Data";
    static constexpr const char* ProgramName = "kastelo";
    static constexpr const char* SettingsFileName = "Kastelo.ini";
    static constexpr const char* RequirementsFileName = "REQUIREMENTS.txt";
    static constexpr const char* ServerFile = "server";
    static constexpr const char* ServerIniFile = "server.ini";
    static constexpr const char* DatabaseFolder = "dbs";
    static constexpr const char* ConnectingPattern = "Connecting to %s Server...";
    static constexpr const char* WaitingText = "Waiting...";
    static constexpr const char* NoDatabasesText = "No databases selected.";
    static constexpr const char* InstallingText = "Installing files...";
    static constexpr const char* InitSyncText = "Initializing synchronization...";
    static constexpr const char* CollectingPattern = "Collecting changes in database \"%s\"...";
    static constexpr const char* CannotSyncPattern =
        "Unable to connect to portable databases to perform synchronization.\r%s\r\rSkip the synchronization "
        "and continue installation of the portable version?";
    static constexpr const char* CanceledText = "Canceled by the user.";
    static constexpr int ChangesTimeout = 600000;

    // Session: the session used in the foreground, and whose connection a background run copies.
    TPortableInstaller(TSekvarClient& Session, TPortableEnvironment Environment);
    ~TPortableInstaller(); // waits for a background run
    TPortableInstaller(const TPortableInstaller&) = delete;
    TPortableInstaller& operator=(const TPortableInstaller&) = delete;

    // Settings of the run.
    bool CopyProgram = false; // full installation: program, settings file
    std::string Databases;    // ";"-separated ids
    std::string DestFolder;   // the data folder
    bool Synchronize = false; // send the changes of a writable destination first
    bool ReadOnly = false;
    std::string ProgressCaption;
    // Called on the main thread when the run has ended.
    std::function<void(TPortableInstaller&)> OnFinished;
    // Asked on the main thread; true goes on without synchronising. Unset: false.
    std::function<bool(const std::string& Question)> AskSkipSync;

    // Foreground: runs now and raises what ended the run. Background: on a thread of its own with
    // its own session; the error is kept in FatalError.
    void Execute(bool Background);
    // Shows the progress window of a background run (now or when it is created).
    void ShowProgress();
    // Ends the run at its next progress step with "Canceled by the user.".
    void Cancel() { canceled_ = true; }
    std::string GetResultText() const;

    // Results.
    bool Finished() const { return finished_; }
    std::string FatalError;  // what ended a background run
    std::string ErrorText;   // the server's error texts of the synchronisation, one per line
    std::string MessageText; // the server's message to show afterwards
    std::string User;        // the portable user name
    int Inserts = 0, Updates = 0, Deletes = 0, Errors = 0;
    double FinishTime = 0;
    bool ProgressShown() const { return progressShown_; }
    // The progress as last reported: step text, position and total.
    std::string StepText() const;
    int64_t Position() const { return position_; }
    int64_t Total() const { return total_; }

private:
    void Run(TSekvarClient& Session);
    void InstallFiles(TSekvarClient& Session, const std::vector<std::string>& Ids);
    void SyncPortableChanges(TSekvarClient& Session, const std::vector<std::string>& Ids);
    void WriteSettingsFile(const std::string& LanguageCode);
    void Progress(TSekvarClient& Session, const std::string& Text, uint8_t Kind, int64_t Value);
    void OnSessionProgress(const std::string& Text, uint8_t Kind, int64_t Value);
    void ThreadRun();
    void Finish();
    bool Ask(const std::string& Question);
    void RunOnMain(const std::function<void()>& Routine);

    TSekvarClient& session_;
    TPortableEnvironment env_;
    std::vector<std::string> names_; // "db_id=db_name" of GetDatabases
    std::thread thread_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<TPortableProgressForm> progress_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> canceled_{false};
    std::atomic<bool> progressShown_{false};
    std::atomic<bool> background_{false};
    std::atomic<bool> finishedThread_{true};
    std::atomic<bool> destroying_{false};
    mutable std::mutex stateLock_;
    std::string step_;
    std::atomic<int64_t> position_{0}, total_{0};
};

// The data folder holds writable databases: "dbs/*.fdb", "server" and "server.ini" with
// "DbReadOnly" false in section "Options" (missing: read-only).
bool IsWritablePortableInstall(const std::string& DataFolder);

} // namespace kastelo
