#pragma once
#include "core/ui/FormEx.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{
namespace vcl
{
class TXBevel;
}

// An options dialog whose pages are chosen in a tree. A node's data is the page it shows; a node
// without a page is a group.
class TCustomOptionsForm : public TFormEx
{
    Q_OBJECT
public:
    explicit TCustomOptionsForm(QWidget* owner = nullptr);

    QTreeWidget* tvPages;
    QStackedWidget* Pages;
    QWidget* Gradient;
    QLabel* txPageTitle;
    vcl::TXBevel* Bevel1;
    QPushButton* btOK;
    QPushButton* btCancel;

    static constexpr const char* kTitleSeparator = " :: ";

    // Adds a page under Parent (nullptr: top level); a null page makes a group node.
    QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, QWidget* page,
                             int helpContext = 0);
    static QWidget* PageOf(const QTreeWidgetItem* node);
    void SelectPage(QWidget* page);
    void tvPagesChange(QTreeWidgetItem* node, QTreeWidgetItem* previous);
    QWidget* ActivePage() const;

protected:
    void FormCreate() override;
    void showEvent(QShowEvent* event) override;

private:
    int ownHelpContext_ = 0;
};

} // namespace kastelo
