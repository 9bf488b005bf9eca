#pragma once
#include <set>
#include <string>

#include "platform/db/ClientDataSet.h"
#include "platform/vcl/Form.h"

class QPushButton;
class QTreeWidget;

namespace kastelo
{

// "Select users": picks one or more accounts (user_id, user_name, full_name, options) from a list.
class TSelectUserForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Select users";
    static constexpr int OptionOrgUnit = 0x400;

    explicit TSelectUserForm(QWidget* Owner = nullptr);
    ~TSelectUserForm() override;

    // The accounts offered: a copy of Source without the ids in Except.
    void LoadUsers(TClientDataSet& Source, const std::set<std::string>& Except = {});
    void SetMultiSelect(bool Value);
    void SelectUser(const std::string& Id);
    bool AllowOrgUnits = false;
    // The selected accounts one by one (the dataset on the returned account's row); empty at the end.
    std::string NextSelectedId();

    TClientDataSet Users;
    QTreeWidget* tvUsers;
    QPushButton* btOk;
    QPushButton* btCancel;

private:
    void UpdateOk();
    int next_ = 0;
};

} // namespace kastelo
