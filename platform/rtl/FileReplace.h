#pragma once
// Durable replacement of a whole file: the new contents go to a temporary file in the same
// folder, which is synced, closed (with its result checked) and renamed over the file; then the
// folder is synced, so that after a crash the file holds either the old or the new contents.
#include "platform/rtl/Exception.h"

#include <string>
#include <string_view>

namespace kastelo
{

class EFileReplaceError : public Exception
{
public:
    EFileReplaceError(std::string Message, int Errno) : Exception(std::move(Message)), errno_(Errno) {}
    // The system's error number of the step that failed.
    int Errno() const { return errno_; }

private:
    int errno_ = 0;
};

struct TFileReplaceOptions {
    // Mode of a new file; a file that exists keeps its own mode unless ForceMode is set.
    unsigned NewFileMode = 0600;
    bool ForceMode = false;
    // A file that exists in a folder where no file can be created (permissions, read-only mount
    // point) is rewritten in place instead (synced and checked, but not atomic).
    bool InPlaceWhenFolderReadOnly = false;
};

// Replaces FileName with Contents. Raises EFileReplaceError ("Cannot write 'FileName': cause");
// the file is then unchanged (in place: possibly partly written) and no temporary file is left.
void ReplaceFileContents(const std::string& FileName, std::string_view Contents,
                         const TFileReplaceOptions& Options = {});

// Test seam: the calls that commit data to the disk. Null members use the system's.
struct TFileCommitCalls {
    int (*Fsync)(int Fd) = nullptr;
    int (*Close)(int Fd) = nullptr;
};
void SetFileCommitCallsForTest(const TFileCommitCalls& Calls);

} // namespace kastelo
