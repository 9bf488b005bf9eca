#pragma once
// The program's global hooks and per-process state that tests replace, and the one routine that
// puts all of them back. Fixtures call ResetClientHooks in their set-up and, once the window and
// the data module are gone, in their tear-down, so nothing a test installed (a lambda capturing
// its stack above all) outlives the test.
#include <functional>
#include <string>

#include "client/app/Language.h"
#include "client/editor/AddRecord.h"
#include "client/editor/ExtractFiles.h"
#include "client/logon/Process2FA.h"
#include "client/main/HotKeyForm.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "tests/client/app/AppHooks.h"

namespace kastelo::test
{

namespace detail
{
// The windows' own hooks, as they stand before the first reset (that is, before any test).
struct TWindowProgramHooks {
    std::function<void(const std::string&)> OpenAddress = TProcess2FAForm::OpenAddress;
};
inline const TWindowProgramHooks& WindowProgramHooks()
{
    static const TWindowProgramHooks hooks;
    return hooks;
}
} // namespace detail

// Every global a test may replace goes back to what the program starts with: the data-module
// layer's (ResetAppHooks), the window seams (record editor, connections page, columns and
// extraction dialogs), the address opener of the second-factor dialog, the remembered record and
// extraction folder.
inline void ResetClientHooks()
{
    ResetAppHooks();
    TfrmRecords::RecordEditor() = nullptr;
    TMainForm::ConnectionsFactory() = nullptr;
    TMainForm::ColumnsSetup() = nullptr;
    TMainForm::ExtractFilesDialog() = nullptr;
    TProcess2FAForm::OpenAddress = detail::WindowProgramHooks().OpenAddress;
    LastOpenedRecordId().clear();
    LastExtractFolder().clear();
    THotKeyForm::ModifierSource() = GetHotKeyModifiers;
    vcl::TGlobalHotKeys::SetCurrent(nullptr);
    TranslationFolder().clear();
}

} // namespace kastelo::test
