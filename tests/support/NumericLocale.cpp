/*
 * Builds a locale with the localedef tool and makes it the process's numeric locale for the life
 * of a TScopedNumericLocale. The constructor gets the folder from CompiledLocaleFolder, points
 * LOCPATH at it and then calls setlocale; a failure in either step leaves a message in error_.
 * Environment and locale belong to the whole process, so other threads see the change too.
 */
#include "tests/support/NumericLocale.h"

#include "tests/support/ProcessFolder.h"

#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kastelo::test
{
namespace
{

// Compiles name.UTF-8 into the process's locale folder; the folder, or empty with Error set.
std::string CompiledLocaleFolder(const std::string& name, std::string& error)
{
    // In the program's own folder, which a forked child that ends leaves in place.
    static const std::filesystem::path folder = [] {
        const std::filesystem::path f = ProcessFolder() / "locale";
        std::filesystem::create_directories(f);
        return f;
    }();
    // Remembers the outcome for each name, failures included, so that later scopes for the same
    // name do not run localedef again.
    static std::map<std::string, bool> compiled;
    const std::string target = (folder / (name + ".UTF-8")).string();
    auto it = compiled.find(name);
    if (it == compiled.end()) {
        // posix_spawnp takes its arguments as char*, so these two are strings with writable
        // storage.
        std::string input = name, charmap = "UTF-8";
        char* argv[] = {const_cast<char*>("localedef"),
                        const_cast<char*>("-i"),
                        input.data(),
                        const_cast<char*>("-f"),
                        charmap.data(),
                        const_cast<char*>(target.c_str()),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc == 0) {
            int status = 0;
            // The result can be looked for only once localedef has ended.
            waitpid(pid, &status, 0);
        }
        // localedef may report warnings with a non-zero status and still write the locale.
        it = compiled.emplace(name, std::filesystem::exists(std::filesystem::path(target) / "LC_NUMERIC"))
                 .first;
    }
    if (!it->second) {
        error = "localedef could not compile " + name + ".UTF-8 (are the locale sources installed?)";
        return {};
    }
    return folder.string();
}

} // namespace

TScopedNumericLocale::TScopedNumericLocale(const std::string& name)
{
    const std::string folder = CompiledLocaleFolder(name, error_);
    if (folder.empty()) return;
    // LOCPATH has to be set before setlocale, which searches that folder for the compiled locale.
    setenv("LOCPATH", folder.c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, (name + ".UTF-8").c_str()) != nullptr;
    if (!active_) error_ = "setlocale refused " + name + ".UTF-8";
}

TScopedNumericLocale::~TScopedNumericLocale()
{
    // Sets "C", the locale a C program starts in, whatever was active before the scope.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
}

} // namespace kastelo::test
