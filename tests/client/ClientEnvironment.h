#pragma once
// A private user for the program's tests: home, XDG folders, runtime folder and registry hives in
// a fresh temporary folder, restored on destruction.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace kastelo::test
{

class TClientEnvironment
{
public:
    TClientEnvironment() : dir_("kastelo-client")
    {
        const std::filesystem::path root = dir_.path();
        // Per-user folders are private, as the program requires.
        for (const char* sub : {"home", "config", "data", "run", "hkcu", "hklm", "policies"}) {
            std::filesystem::create_directories(root / sub);
            ::chmod((root / sub).c_str(), 0700);
        }
        Set("HOME", root / "home");
        Set("XDG_CONFIG_HOME", root / "config");
        Set("XDG_DATA_HOME", root / "data");
        Set("XDG_RUNTIME_DIR", root / "run");
        Set("XDG_DOCUMENTS_DIR", root / "home" / "Documents");
        Set("KASTELO_HKCU_DIR", root / "hkcu");
        Set("KASTELO_HKLM_DIR", root / "hklm");
        Set("KASTELO_HKCU_POLICY_DIR", root / "policies");
    }
    ~TClientEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    TClientEnvironment(const TClientEnvironment&) = delete;
    TClientEnvironment& operator=(const TClientEnvironment&) = delete;

    const std::filesystem::path& Root() const { return dir_.path(); }
    std::filesystem::path RuntimeFolder() const { return dir_.path() / "run" / "kastelo"; }
    // The per-user INI file the program finds when nothing beside it exists.
    std::filesystem::path UserIniFile(const std::string& ProgramName) const
    {
        return dir_.path() / "config" / "Kastelo" / (ProgramName + ".ini");
    }
    // Writes section "Options" with typed string items.
    void WriteOptions(const std::filesystem::path& Ini,
                      const std::vector<std::pair<std::string, std::string>>& Items)
    {
        std::filesystem::create_directories(Ini.parent_path());
        ::chmod(Ini.parent_path().c_str(), 0700);
        std::ofstream out(Ini, std::ios::trunc);
        out << "[Options]\n";
        for (const auto& [k, v] : Items)
            out << k << "=S" << v << "\n";
    }

private:
    void Set(const std::string& Name, const std::filesystem::path& Value)
    {
        const char* old = std::getenv(Name.c_str());
        saved_.emplace_back(Name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(Name.c_str(), Value.c_str(), 1);
    }
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kastelo::test
