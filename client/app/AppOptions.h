#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/settings/BaseAppConfig.h"

namespace kastelo
{

// The client's options: the connection configuration plus the program options of section
// "Options". Some defaults come from a policy named "Def" + key; some values are forced by a
// policy of the key's own name.
class TAppOptions : public TBaseAppConfig
{
public:
    using TBaseAppConfig::TBaseAppConfig;

    void Load() override;
    void Save() override;

    bool RememberLastFolder = true;
    bool ConfirmMoveDragDrop = true;
    bool ConfirmMoveClipboard = true;
    bool ShowReminders = true;
    bool TrayIconAlwaysVisible = true;
    bool MinimizeToTrayIcon = true;
    bool CloseToTray = false;
    bool SimpleAppearance = false;
    bool AlternateColors = true;
    bool LogoffInactive = true;
    int32_t LogoffInactiveTime = 5; // minutes
    bool LogoffWhenMinimize = false;
    bool WarnClipboardMonitors = true;
    bool RememberLastUser = true;
    bool AutoLogon = false;
    bool SearchHistory = true;
    bool SecureClipboard = true;

    static constexpr int32_t kMinLogoffInactiveTime = 1;
    static constexpr int32_t kMaxLogoffInactiveTime = 9999;
    static constexpr const char* DamagedValueMessage =
        "The stored value of the option \"%s\" is damaged; its default is used.";
    // The options whose stored value could not be read at the last Load (they took their
    // defaults); the main window names them once.
    std::vector<std::string> DamagedValues;

    // Alternate row colour of the grids (RGB), computed at load time from the window colour.
    uint32_t AlternateRowColor = 0;
    // The window colour the alternate colour is computed from (replaceable for tests).
    uint32_t WindowColor = 0xFFFFFF;
};

} // namespace kastelo
