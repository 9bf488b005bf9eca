#pragma once
#include <string>

#include "core/settings/SettingsSection.h"
#include "core/ui/SettingsLink.h"
#include "platform/vcl/Form.h"

namespace kastelo
{

class TCustomSettings;

// Base of the program's larger windows: remembers its position in a settings section of its own
// and offers a hook for refreshing command states.
class TFormEx : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TFormEx(QWidget* parent = nullptr);
    ~TFormEx() override;

    // The form's own section; subclasses keep values of their own in it too, of any type.
    TSettingsSection& Section() { return section_; }
    const TSettingsSection& Section() const { return section_; }

    // Copies the stored section SectionName (the form's name when empty) into the form's section
    // and applies the position kept there. False when the store has no such section; the form then
    // keeps its designed position.
    bool LoadPosition(TCustomSettings* settings, const std::string& sectionName = {});
    // Writes the position into the form's section and, with a store given or remembered, stores
    // the whole section there: values deleted from it are deleted in the store too.
    void SavePosition(TCustomSettings* settings = nullptr, const std::string& sectionName = {});

    // Sets the enabled state of the form's commands; called at idle moments.
    virtual void UpdateControls() {}
    // Changes the border style keeping the client size.
    void ChangeBorderStyle(vcl::TBorderStyle value);

    static constexpr int kStateNormal = 0;
    static constexpr int kStateMaximized = 2;

protected:
    // An exception from FormCreate reaches the code that creates the form.
    bool HandleCreateException() override { return false; }

private:
    // A member, so made after the base form and freed before it (the QObject base must come
    // first); neither base constructor nor destructor touches it.
    TSettingsSection section_;
    TCustomSettings* settings_ = nullptr;
    std::string sectionName_;
};

} // namespace kastelo
