#pragma once
// Shared pieces of the reader's tests: a standard database for a version, files in a temporary
// folder, and a fake clock for the back-off and the open retries.
#include "PwdWriter.h"
#include "tests/support/TempDir.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kastelo::test
{

inline std::string Raw64(double v)
{
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}
inline std::string Raw32(int32_t v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// Ten values for the predefined fields, in their list order.
inline std::vector<std::string> PredefinedValues(const std::string& title, const std::string& password)
{
    return {title,           "jdoe",         "acct-" + title, "https://" + title + ".example", password,
            Raw64(45100.25), Raw64(45000.5), Raw64(0),        "notes \xC3\xA9 " + title,       "editor"};
}

struct FakeClock {
    uint32_t now = 100000;
    std::vector<uint32_t> sleeps;
    TPwdClock Clock()
    {
        TPwdClock c;
        c.TickCount = [this] { return now; };
        c.Sleep = [this](uint32_t ms) {
            sleeps.push_back(ms);
            now += ms;
        };
        return c;
    }
};

// A database using every part that its version has.
WDb StandardDb(uint16_t Major, uint16_t Minor = 0, int32_t Extended = 40001);

// Writes bytes to a file in the folder and returns its path.
inline std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

// Opens a file with a password on a fake clock; the database is kept by the caller.
inline std::unique_ptr<TPwdBase> OpenDb(const std::string& path, const std::string& password,
                                        FakeClock* clock = nullptr)
{
    RegisterSisterCiphers();
    auto db = std::make_unique<TPwdBase>();
    static FakeClock shared;
    db->Backoff().Clock = (clock ? clock : &shared)->Clock();
    db->SetFileName(path);
    db->OpenWithPassword(password);
    return db;
}

} // namespace kastelo::test
