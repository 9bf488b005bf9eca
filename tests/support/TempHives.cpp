/*
 * Points the hive variables at paths below a temporary folder and keeps their former values in
 * saved_ for the destructor.
 */
#include "tests/support/TempHives.h"

#include <cstdlib>

namespace kastelo::test
{

TempHives::TempHives() : dir_("kastelo-hives")
{
    const std::pair<const char*, std::filesystem::path> vars[] = {
        {"KASTELO_HKCU_DIR", CurrentUser()},
        {"KASTELO_HKLM_DIR", LocalMachine()},
        {"KASTELO_HKCU_POLICY_DIR", UserPolicies()},
    };
    for (const auto& [name, path] : vars) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, path.c_str(), 1);
    }
}

TempHives::~TempHives()
{
    for (const auto& [name, old] : saved_) {
        // A variable that was unset before is removed again, not left empty.
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

} // namespace kastelo::test
