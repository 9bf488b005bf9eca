/*
 * Makes one uniquely named folder per process and ties its removal to the destruction of a
 * function-local static. SetUpTestProgram puts a runtime folder inside it and points
 * XDG_RUNTIME_DIR there.
 */
#include "tests/support/ProcessFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/rtl/TempFiles.h"

namespace kastelo::test
{

namespace
{

class TProcessFolder
{
public:
    TProcessFolder() : owner_(::getpid())
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kastelo-program-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable,
        // null-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), tmpl);
        path_ = buf.data();
    }
    ~TProcessFolder()
    {
        // A forked child that exits normally runs static destructors on its copy of this object;
        // the pid comparison keeps it from deleting the parent's folder.
        if (::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (removeTempFolder_) RemoveTempFolderIfEmpty();
    }
    TProcessFolder(const TProcessFolder&) = delete;
    TProcessFolder& operator=(const TProcessFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    void RemoveTempFolderAtEnd() { removeTempFolder_ = true; }

private:
    pid_t owner_;
    std::filesystem::path path_;
    bool removeTempFolder_ = false;
};

TProcessFolder& Folder()
{
    // Statics are destroyed in reverse order of their construction, so an early first call means a
    // late removal.
    static TProcessFolder folder;
    return folder;
}

} // namespace

const std::filesystem::path& ProcessFolder()
{
    return Folder().Path();
}

bool SetUpTestProgram() noexcept
{
    try {
        const std::filesystem::path run = ProcessFolder() / "run";
        std::filesystem::create_directory(run);
        ::chmod(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // Reached only when no step above has thrown.
        Folder().RemoveTempFolderAtEnd();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The test program's own folder cannot be made: %s\n", e.what());
        return false;
    }
}

} // namespace kastelo::test
