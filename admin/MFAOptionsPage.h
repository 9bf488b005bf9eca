#pragma once
#include <string>
#include <vector>

#include <QWidget>

#include "core/settings/SettingsSection.h"
#include "platform/ole/Variant.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{

class TSekvarClient;

// The "Multi-factor authentication" page of the server options: the MFA options record and the
// list of methods, loaded with "GetMFAOptions" and sent back, changed methods only, with
// "SetMFAOptions".
class TMFAOptionsPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* RemoveQuestion = "Are you sure you want to remove MFA method '%s'?";
    static constexpr int FirstNewKey = 2147483647;

    explicit TMFAOptionsPage(TSekvarClient& Client, QWidget* Parent = nullptr);

    void LoadMFAOptions();
    void EditMFAProvider(bool Existing);
    void RemoveMFAProvider();
    void SaveMFAOptions();
    bool Loaded() const { return loaded_; }

    QCheckBox* cbUseMFA;
    QCheckBox* cbUseMFAWebOnly;
    QCheckBox* cbUseMFAPortable;
    QCheckBox* cbMFATimeout;
    QSpinBox* edMFATimeout;
    QComboBox* cbDefMFAMethod;
    QTreeWidget* lvMFA;
    QPushButton* btAdd;
    QPushButton* btEdit;
    QPushButton* btRemove;
    QWidget* pnSettings;
    // The option "UseMFALocalAdmin" of the Options group, which web-only use switches off.
    QCheckBox* cbUseMFALocalAdmin = nullptr;

private:
    void UpdateMFAItem(QTreeWidgetItem* Item, size_t KeyIndex, TSettingsSection& Record);
    void UpdateActions();
    void WebOnlyRule();
    static int KeyValue(const std::string& Key);

    TSekvarClient& client_;
    std::vector<std::string> array_; // [options, key1, text1, ...]
    TSettingsSection options_;
    int nextKey_ = FirstNewKey;
    bool loaded_ = false;
    bool added_ = false;
};

} // namespace kastelo
