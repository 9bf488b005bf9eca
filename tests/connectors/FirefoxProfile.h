#pragma once
// A private Firefox profile holding the unsigned test extension in its extensions folder, taken up
// at the first start without a prompt, with the first-run pages and updates turned off.
#include <filesystem>
#include <fstream>
#include <string>

namespace kastelo::test
{

inline void MakeFirefoxTestProfile(const std::filesystem::path& Profile, const std::filesystem::path& Xpi,
                                   const std::string& ExtensionId)
{
    std::filesystem::create_directories(Profile / "extensions");
    std::filesystem::copy_file(Xpi, Profile / "extensions" / (ExtensionId + ".xpi"));
    std::ofstream prefs(Profile / "user.js");
    for (const char* p : {
             R"("xpinstall.signatures.required", false)",
             R"("extensions.autoDisableScopes", 0)",
             R"("extensions.enabledScopes", 15)",
             R"("extensions.startupScanScopes", 15)",
             R"("extensions.update.enabled", false)",
             R"("app.update.disabledForTesting", true)",
             R"("browser.shell.checkDefaultBrowser", false)",
             R"("browser.startup.homepage_override.mstone", "ignore")",
             R"("datareporting.policy.dataSubmissionEnabled", false)",
             R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
             R"("browser.aboutwelcome.enabled", false)",
             R"("devtools.console.stdout.chrome", true)",
         })
        prefs << "user_pref(" << p << ");\n";
}

} // namespace kastelo::test
