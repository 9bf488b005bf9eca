#include "client/app/WatchedFiles.h"

#include "client/app/DM.h"

#include "core/common/FileUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/FileLease.h"
#include "platform/rtl/ProcessHandle.h"
#include "platform/rtl/SysUtils.h"

#include <QObject>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kastelo
{

TFileStamp TFileStamp::Of(const std::string& FileName)
{
    TFileStamp s;
    struct stat st;
    if (::stat(FileName.c_str(), &st) != 0) return s;
    s.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.Size = static_cast<int64_t>(st.st_size);
    return s;
}

TWatchedFiles::TWatchedFiles() = default;
TWatchedFiles::~TWatchedFiles() = default;

void TWatchedFiles::AddWatchedFile(const std::string& FileName, int Process, const std::string& RecordId,
                                   const std::string& FolderId, const std::string& DbId, QObject* Owner)
{
    auto e = std::make_unique<TWatchFileRec>();
    e->FileName = FileName;
    e->Process = TProcessHandle::Open(Process);
    e->DbId = DbId;
    e->FolderId = FolderId;
    e->RecordId = RecordId;
    if (!RecordId.empty()) e->FileAge = TFileStamp::Of(FileName);
    e->Owner = Owner;
    e->HasOwner = Owner != nullptr;
    entries_.push_back(std::move(e));
}

bool TWatchedFiles::Watching(const TWatchFileRec& Entry)
{
    return Entry.HasOwner && Entry.Owner && !Entry.Updated;
}

bool TWatchedFiles::Finished(TWatchFileRec& Entry) const
{
    if (Watching(Entry)) return false;
    if (Entry.Process) return Entry.Process->Finished();
    // Without a process: finished when nobody else holds the file open.
    return !IsFileOpenElsewhere(Entry.FileName);
}

bool TWatchedFiles::Offer(TWatchFileRec& Entry)
{
    if (EditorOpen() && Hooks.CurrentRecordId && Hooks.CurrentRecordId() != Entry.RecordId) return false;
    if (Hooks.BringToFront) Hooks.BringToFront();
    const std::string name = fs::path(Entry.FileName).filename().string();
    const int answer = MsgBox(Format(kFileModifiedQuestion, {name}), MB_YESNO | MB_ICONQUESTION);
    // The question asks about this copy as it is now; a later save is offered again.
    Entry.FileAge = TFileStamp::Of(Entry.FileName);
    if (answer != IDYES) return true;
    Entry.Updated = true;
    if (EditorOpen()) {
        if (Hooks.AttachFile) Hooks.AttachFile(Entry.FileName);
    } else if (Hooks.LocateAndEdit) {
        Hooks.LocateAndEdit(Entry);
    }
    return true;
}

void TWatchedFiles::CheckWatchedFiles()
{
    if (busy_) return;
    busy_ = true;
    struct TClearBusy {
        bool& b;
        ~TClearBusy() { b = false; }
    } clear{busy_};
    // The question runs a message loop, so entries may be added meanwhile: walk by index.
    for (size_t i = 0; i < entries_.size();) {
        TWatchFileRec& e = *entries_[i];
        const bool finished = Finished(e);
        const bool changed = !e.RecordId.empty() && TFileStamp::Of(e.FileName) != e.FileAge;
        // A copy whose window is still open is offered as soon as it was saved: the programs
        // that desktop handlers start read the file and close it, so their end cannot be seen.
        if (changed && (finished || Watching(e)) && !Offer(e)) {
            ++i;
            continue;
        }
        if (!finished) {
            ++i;
            continue;
        }
        e.Process.reset();
        if (e.Updated && EditorOpen()) {
            ++i;
            continue;
        }
        const std::string folder = fs::path(e.FileName).parent_path().string();
        if (DeleteFolderTree(folder, true))
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

void TWatchedFiles::ReleaseTempFiles(std::string& Names)
{
    for (size_t i = 0; i < entries_.size();) {
        TWatchFileRec& e = *entries_[i];
        e.Process.reset();
        if (DeleteFolderTree(fs::path(e.FileName).parent_path().string(), true)) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            if (!Names.empty()) Names += ", ";
            Names += e.FileName;
            ++i;
        }
    }
}

TWatchedFiles& TDM::WatchedFiles()
{
    if (!watched_) watched_ = std::make_unique<TWatchedFiles>();
    return *watched_;
}

} // namespace kastelo
