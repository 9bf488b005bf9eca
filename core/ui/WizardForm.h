#pragma once
#include <QString>
#include <vector>

#include "core/ui/FormEx.h"

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace kastelo
{
namespace vcl
{
class TXBevel;
}

// A page-by-page wizard with Back, Next and Cancel. Subclasses add their pages (AddPage) in
// their constructors and steer the navigation through the four hooks.
class TWizardForm : public TFormEx
{
    Q_OBJECT
public:
    explicit TWizardForm(QWidget* owner = nullptr);
    ~TWizardForm() override;

    QWidget* panButtons;
    vcl::TXBevel* BevelBottom;
    QPushButton* btBack;
    QPushButton* btNext;
    QPushButton* btCancel;
    QWidget* panTop;
    vcl::TXBevel* BevelTop;
    QLabel* txPageName;
    QStackedWidget* Pages;

    // Adds a page with its caption (shown in the title while the page is shown).
    void AddPage(QWidget* page, const QString& caption);
    QWidget* CurrentPage() const { return currentPage_; }
    QWidget* ShownPage() const;
    bool Busy() const { return busy_; }

    // Shows Page at once (navigation from code); inside a hook it redirects the navigation.
    void SetActivePage(QWidget* page);
    void SetLastStep(bool value);
    void SetFirstStep(bool value);
    bool IsLastStep() const;
    bool IsFirstStep() const;
    // Navigation by Back (-1), Next (+1) or from code (0). Exceptions of the hooks pass on after
    // the wizard went back to the page it came from.
    void Navigate(int direction);
    void btBackClick();
    void btNextClick();

    static constexpr const char* kDoneCaption = "Done";
    static constexpr const char* kNextCaption = "Next";

protected:
    void FormCreate() override;
    virtual bool BeforeShowPage(QWidget* page, int direction);
    virtual void AfterShowPage(QWidget* page, int direction);
    virtual void Finish();
    virtual bool CanLeavePage(QWidget* page, int direction);

private:
    bool ShowPage(bool force, int direction);
    void UpdateButtons();
    QWidget* currentPage_ = nullptr;
    bool lastStep_ = false;
    bool firstStep_ = false;
    bool busy_ = false;
};

} // namespace kastelo
