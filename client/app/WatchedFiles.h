#pragma once
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace kastelo
{

class TProcessHandle;

inline constexpr const char* kFileModifiedQuestion =
    "File '%s' has been modified during execution.\r\n\r\nDo you want to update this file in the database?";

// What a saved copy looks like: its modification time in nanoseconds and its size. Two saves
// within the same second (or two-second step) still differ.
struct TFileStamp {
    int64_t MTimeNs = 0;
    int64_t Size = -1;
    friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
    static TFileStamp Of(const std::string& FileName); // Size -1 when the file is missing
};

// An attachment copy that the user opened in another program.
struct TWatchFileRec {
    std::string FileName; // full path of the extracted copy
    std::unique_ptr<TProcessHandle> Process;
    std::string DbId;
    std::string FolderId;
    std::string RecordId; // empty for a record that was not saved yet
    TFileStamp FileAge;   // taken only when RecordId is given
    bool Updated = false; // the user chose to store the changed file back
    // The window that opened the copy. Desktop handlers give no process to wait for, so the copy
    // stays watched, and each save is offered, while this window is open and until the user
    // stores it back; without one, the process, else the file's other openers, decide.
    QPointer<QObject> Owner;
    bool HasOwner = false;
};

// What the watch asks of the windows: the record editor and the main window.
struct TWatchHooks {
    // A record editor is open.
    std::function<bool()> RecordEditorOpen;
    // The record shown in the records view (empty when none).
    std::function<std::string()> CurrentRecordId;
    // Restores the main window from the tray and brings the program to the front.
    std::function<void()> BringToFront;
    // The open record editor attaches the file.
    std::function<void(const std::string& FileName)> AttachFile;
    // The main window locates the database, folder and record and opens the record editor
    // with the file to attach.
    std::function<void(const TWatchFileRec& Entry)> LocateAndEdit;
};

// The list of watched files of the data module (it owns its entries).
class TWatchedFiles
{
public:
    TWatchedFiles();
    ~TWatchedFiles();
    TWatchedFiles(const TWatchedFiles&) = delete;
    TWatchedFiles& operator=(const TWatchedFiles&) = delete;

    TWatchHooks Hooks;

    // Adds a watched file. Process: the id of a process that opened it (0: none); Owner: the
    // window that opened it (nullptr: none).
    void AddWatchedFile(const std::string& FileName, int Process, const std::string& RecordId,
                        const std::string& FolderId, const std::string& DbId, QObject* Owner = nullptr);
    // Called every second: offers changed copies for update and wipes the folders of finished
    // ones. Does nothing while a check is running.
    void CheckWatchedFiles();
    // At closing time: closes the process handles and wipes every watched file's folder; Names
    // receives the names of the files whose folders could not be removed (joined by ", ").
    void ReleaseTempFiles(std::string& Names);

    int Count() const { return static_cast<int>(entries_.size()); }
    const TWatchFileRec& Item(int Index) const { return *entries_.at(static_cast<size_t>(Index)); }

private:
    // The window that opened the copy is still open and the user has not stored it back yet.
    static bool Watching(const TWatchFileRec& Entry);
    bool Finished(TWatchFileRec& Entry) const;
    bool EditorOpen() const { return Hooks.RecordEditorOpen && Hooks.RecordEditorOpen(); }
    // Offers a changed copy; false when the entry is to be left alone for now.
    bool Offer(TWatchFileRec& Entry);

    std::vector<std::unique_ptr<TWatchFileRec>> entries_;
    bool busy_ = false;
};

} // namespace kastelo
