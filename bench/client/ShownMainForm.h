#pragma once
// The main window of a benchmark: created on a started data module, shown at 1024 x 768 and logged
// on through its logon page.
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <memory>

#include "client/app/DM.h"
#include "client/logon/LogonFrame.h"
#include "client/main/Main.h"
#include "platform/vcl/Form.h"

namespace kastelo::bench
{

// Null when the window was not shown or the logon did not reach the main page.
inline std::unique_ptr<TMainForm> ShownMainForm(TDM& Dm, const char* User, const char* Password)
{
    auto form = vcl::CreateForm<TMainForm>(Dm);
    form->resize(1024, 768);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) return nullptr;
    form->frmLogon->edUserName->setText(User);
    form->frmLogon->edPassword->setText(Password);
    form->btLogOnClick();
    if (form->pages->currentWidget() != form->pgMain) return nullptr;
    return form;
}

} // namespace kastelo::bench
