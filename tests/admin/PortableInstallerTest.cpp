// The portable installer's own rules: what counts as a writable installation, the results text and
// the copies that replace a file only once they are whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/PortableInstaller.h"
#include "core/session/SekvarClient.h"
#include "platform/rtl/FileCopy.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{
namespace fs = std::filesystem;

// Missing parent folders are made first, because an output stream does not create them. An
// existing file is truncated, and the temporary stream closes at the end of the statement, so the
// bytes are on disk before the next line reads them.
void Write(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PortableInstallerTest, AWritableInstallationNeedsDatabasesItsServerAndDbReadOnlyOff)
{
    struct TCase {
        const char* Name;
        bool Database, Server;
        const char* Ini; // nullptr: no server.ini
        bool Writable;
    };
    const TCase cases[] = {
        {"complete and writable", true, true, "[Options]\nDbReadOnly=0\n", true},
        {"read-only databases", true, true, "[Options]\nDbReadOnly=1\n", false},
        {"no DbReadOnly: read-only", true, true, "[Options]\nOther=1\n", false},
        {"DbReadOnly in another section", true, true, "[Other]\nDbReadOnly=0\n", false},
        {"no database", false, true, "[Options]\nDbReadOnly=0\n", false},
        {"no server program", true, false, "[Options]\nDbReadOnly=0\n", false},
        {"no server.ini", true, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir("kastelo-portable");
        const fs::path data = dir.path() / "Kastelo Data";
        fs::create_directories(data / "dbs");
        if (c.Database) Write(data / "dbs" / "DB1.fdb", "copy");
        // This file is there in every case, so "no database" has a dbs folder that exists and is
        // not empty: neither the folder nor just any file in it may count as a database.
        Write(data / "dbs" / "notes.txt", "not a database");
        if (c.Server) Write(data / "server", "#!/bin/sh\n");
        if (c.Ini) Write(data / "server.ini", c.Ini);
        EXPECT_EQ(IsWritablePortableInstall(data.string()), c.Writable);
        // A trailing slash must not change the verdict in any of the cases.
        EXPECT_EQ(IsWritablePortableInstall(data.string() + "/"), c.Writable);
    }
}

TEST(PortableInstallerTest, TheResultsTextListsTheTotalsThatAreNotZero)
{
    TSekvarClient session;
    TPortableInstaller installer(session, {});
    // With every total at zero the text is empty, without even the heading.
    EXPECT_EQ(installer.GetResultText(), "");
    installer.Inserts = 3;
    installer.Errors = 1;
    // Lines are separated by a carriage return alone, and the last total is still followed by one
    // and the three-space indent.
    EXPECT_EQ(installer.GetResultText(), "Synchronization results:\r   Inserts: 3\r   Errors: 1\r   ");
    installer.Inserts = 0;
    installer.Updates = 12;
    installer.Deletes = 2;
    installer.Errors = 0;
    EXPECT_EQ(installer.GetResultText(), "Synchronization results:\r   Updates: 12\r   Deletes: 2\r   ");
}

TEST(PortableInstallerTest, AStagedCopyReplacesItsTargetOnlyWhenCommitted)
{
    test::TempDir dir("kastelo-portable");
    const fs::path source = dir.path() / "source.bin";
    const fs::path target = dir.path() / "dest" / "sub" / "target.bin";
    std::string big(200000, '\0');
    // The pattern repeats only every 256 bytes, so a shifted or cut block would show in the
    // comparison. The size is chosen for a short last block: three blocks of 65536 make 196608,
    // which leaves 3392 bytes for the fourth.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    Write(source, big);
    Write(target, "old copy");
    int64_t reported = 0;
    int blocks = 0;
    const std::string staged = StageFileCopy(source.string(), target.string(), [&](int64_t n) {
        reported += n;
        ++blocks;
    });
    EXPECT_EQ(reported, int64_t(big.size()));
    EXPECT_EQ(blocks, 4) << "blocks of 65536 bytes";
    EXPECT_EQ(fs::path(staged).parent_path(), target.parent_path()) << "staged beside the target";
    EXPECT_EQ(Read(target), "old copy") << "nothing replaced before the commit";
    // The staged file already carries the source's modification time, so the commit has no stamp
    // left to set.
    EXPECT_EQ(GetFileStamp(staged).Modified, GetFileStamp(source.string()).Modified);
    CommitStagedFile(staged, target.string());
    EXPECT_EQ(Read(target), big);
    EXPECT_FALSE(fs::exists(staged));

    // A copy stopped half-way (the progress handler raises) leaves the target and no staged file.
    Write(target, "old copy");
    // The handler throws on its first call, when one block has been reported.
    EXPECT_THROW(StageFileCopy(source.string(), target.string(),
                               [&](int64_t) { throw Exception("Canceled by the user."); }),
                 Exception);
    EXPECT_EQ(Read(target), "old copy");
    // A source that cannot be read says which.
    try {
        StageFileCopy((dir.path() / "missing").string(), target.string(), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const EFileCopyError& e) {
        // Searching backwards from position 0 can only match at the start, so this tests a prefix;
        // the system's own reason may follow it.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot write '" + target.string() + "': cannot read '", 0), 0u)
            << e.what();
    }
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(e.path().filename(), "target.bin") << "no staged file is left";
}

} // namespace
} // namespace kastelo
