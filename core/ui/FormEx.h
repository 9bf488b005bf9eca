#pragma once
#include <string>

#include "core/ui/SettingsLink.h"
#include "platform/vcl/Form.h"

namespace kastelo
{

// Base of the program's larger windows: remembers its position in a settings section of its own
// and offers a hook for refreshing command states.
class TFormEx : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TFormEx(QWidget* parent = nullptr);
    ~TFormEx() override;

    // The form's own section; subclasses keep values of their own in it too.
    TSectionValues& Section() { return section_; }

    // Reads the stored position (section SectionName, the form's name when empty). False when the
    // store has no such section; the form then keeps its designed position.
    bool LoadPosition(ISettingsStore* settings, const std::string& sectionName = {});
    // Writes the position into the form's section and, with a store given or remembered, stores it.
    void SavePosition(ISettingsStore* settings = nullptr, const std::string& sectionName = {});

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
    TSectionValues section_;
    ISettingsStore* settings_ = nullptr;
    std::string sectionName_;
};

} // namespace kastelo
