#pragma once
#include "tests/support/TempDir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kastelo::test
{

// Moves the registry hives (current user, local machine, per-user policies) into a fresh
// temporary folder for the life of the object, through KASTELO_HKCU_DIR, KASTELO_HKLM_DIR and
// KASTELO_HKCU_POLICY_DIR; the old values come back on destruction.
class TempHives
{
public:
    TempHives();
    ~TempHives();
    TempHives(const TempHives&) = delete;
    TempHives& operator=(const TempHives&) = delete;

    std::filesystem::path CurrentUser() const { return dir_ / "hkcu"; }
    std::filesystem::path LocalMachine() const { return dir_ / "hklm"; }
    std::filesystem::path UserPolicies() const { return dir_ / "policies"; }
    const std::filesystem::path& Root() const { return dir_.path(); }

private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kastelo::test
