#pragma once
#include <string>

#include "core/settings/SettingsSection.h"
#include "platform/vcl/Form.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QStackedWidget;

namespace kastelo
{

class TSekvarClient;

// One multi-factor method: its provider type, name and the provider's settings, checked by the
// server before the dialog closes.
class TAddMFAProviderForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NewCaption = "New MFA method";
    static constexpr const char* EditCaption = "MFA method properties";
    static constexpr const char* RequiredMessage = "Field '%s' must have a value.";
    static constexpr const char* SecretMask = "******";

    explicit TAddMFAProviderForm(TSekvarClient& Client, QWidget* Owner = nullptr);
    ~TAddMFAProviderForm() override;

    // The type name shown for a provider id ("?" for an unknown one) and its list index (-1).
    static std::string ProviderName(const std::string& Id);
    static int MfaProviderIndex(const std::string& Id);

    TSettingsSection Section; // filled by the caller; Modified after OK when changed
    std::string MethodKey;    // empty for a new method

    QComboBox* cbType;
    QLineEdit* edName;
    QStackedWidget* pages;
    QComboBox* cbSecretSource;
    QLabel* lbTimeStep;
    QSpinBox* edTimeInterval;
    QLineEdit* edIntegrationKey;
    QLineEdit* edSecretKey;
    QLineEdit* edApiHost;

protected:
    void showEvent(QShowEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void TypeChanged(bool ProposeName);
    bool RequireField(QLineEdit* Field, const char* Label);
    void OkClick();
    std::string Provider() const;

    TSekvarClient& client_;
    bool shown_ = false;
    bool storedSecret_ = false;
};

} // namespace kastelo
