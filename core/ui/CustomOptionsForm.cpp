/*
 * Builds an options dialog with a page tree on the left and a titled page stack on the right.
 * AddNode ties a page to a tree node, and the tree's current item then drives the rest: SelectPage
 * and the first show only set that item, and tvPagesChange answers by switching the page, title
 * and help context. A group has no page, so choosing one normally moves the current item on, which
 * runs tvPagesChange again.
 */
#include "core/ui/CustomOptionsForm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/vcl/XBevels.h"

namespace kastelo
{
namespace
{

constexpr int kPageRole = Qt::UserRole + 1;

// The bar above the pages: dark shadow to button face.
class TGradientBar : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), 0);
        g.setColorAt(0, palette().color(QPalette::Shadow));
        g.setColorAt(1, palette().color(QPalette::Button));
        p.fillRect(rect(), g);
    }
};

} // namespace

TCustomOptionsForm::TCustomOptionsForm(QWidget* owner) : TFormEx(owner)
{
    setWindowTitle(tr("Options"));
    setMinimumSize(500, 300);
    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout();
    tvPages = new QTreeWidget(this);
    tvPages->setObjectName("tvPages");
    tvPages->setHeaderHidden(true);
    tvPages->setRootIsDecorated(false);
    tvPages->setItemsExpandable(false);
    tvPages->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvPages->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvPages->setFixedWidth(160);
    body->addWidget(tvPages);
    auto* right = new QVBoxLayout();
    Gradient = new TGradientBar(this);
    Gradient->setObjectName("Gradient");
    auto* gl = new QHBoxLayout(Gradient);
    txPageTitle = new QLabel(Gradient);
    txPageTitle->setObjectName("txPageTitle");
    QFont bold = txPageTitle->font();
    bold.setBold(true);
    txPageTitle->setFont(bold);
    QPalette pal = txPageTitle->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    txPageTitle->setPalette(pal);
    gl->addWidget(txPageTitle);
    right->addWidget(Gradient);
    Pages = new QStackedWidget(this);
    Pages->setObjectName("Pages");
    right->addWidget(Pages, 1);
    body->addLayout(right, 1);
    layout->addLayout(body, 1);
    Bevel1 = new vcl::TXBevel(this, vcl::TXBevel::TShape::bsTopLine);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFixedHeight(2);
    layout->addWidget(Bevel1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btOK = new QPushButton(tr("OK"), this);
    btOK->setObjectName("btOK");
    btOK->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    // Without auto-default, Enter still triggers OK while Cancel has the focus.
    btCancel->setAutoDefault(false);
    buttons->addWidget(btOK);
    buttons->addWidget(btCancel);
    layout->addLayout(buttons);
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tvPages, &QTreeWidget::currentItemChanged, this, &TCustomOptionsForm::tvPagesChange);
    // The tree never collapses.
    connect(tvPages, &QTreeWidget::itemCollapsed, this,
            [](QTreeWidgetItem* item) { item->setExpanded(true); });
}

void TCustomOptionsForm::FormCreate()
{
    // Must be read before a page with a help context of its own is selected, because tvPagesChange
    // overwrites the form's context. Pages without one fall back to this value.
    ownHelpContext_ = HelpContext();
    Gradient->setMinimumWidth(Pages->width());
}

QTreeWidgetItem* TCustomOptionsForm::AddNode(QTreeWidgetItem* parent, const QString& text, QWidget* page,
                                             int helpContext)
{
    auto* node = parent ? new QTreeWidgetItem(parent, QStringList{text})
                        : new QTreeWidgetItem(tvPages, QStringList{text});
    if (page) {
        // Stored as QObject* because PageOf reads back exactly that type before casting to
        // QWidget. The node holds a plain pointer, so the page must live as long as the node is
        // used.
        node->setData(0, kPageRole, QVariant::fromValue(static_cast<QObject*>(page)));
        page->setProperty("HelpContext", helpContext);
        // A page may hang under several nodes but enters the stack once; the help context of the
        // last AddNode call then applies to all of them.
        if (Pages->indexOf(page) < 0) Pages->addWidget(page);
    }
    node->setExpanded(true);
    // Repeated for the parent now that it has a child, so the new row is visible and itemAbove can
    // reach it.
    if (parent) parent->setExpanded(true);
    return node;
}

QWidget* TCustomOptionsForm::PageOf(const QTreeWidgetItem* node)
{
    return node ? qobject_cast<QWidget*>(node->data(0, kPageRole).value<QObject*>()) : nullptr;
}

QWidget* TCustomOptionsForm::ActivePage() const
{
    return Pages->currentWidget();
}

void TCustomOptionsForm::tvPagesChange(QTreeWidgetItem* node, QTreeWidgetItem*)
{
    if (!node) return;
    if (QWidget* page = PageOf(node)) {
        Pages->setCurrentWidget(page);
        const QString title =
            node->parent() ? node->parent()->text(0) + kTitleSeparator + node->text(0) : node->text(0);
        txPageTitle->setText(title);
        page->setProperty("Tag", 1);
        // A page that never got the property reads as 0, the same as no context.
        const int help = page->property("HelpContext").toInt();
        SetHelpContext(help != 0 ? help : ownHelpContext_);
        return;
    }
    // A group: its first page, unless the user is moving up from that page.
    QTreeWidgetItem* first = node->childCount() > 0 ? node->child(0) : nullptr;
    if (!first) return;
    // With rows A, A1, A2, B, B1, going up from B1 reaches B while B1's page is still shown, so
    // the selection goes on to A2; going down from A2 to B leads to B1. Without this test, B would
    // send the user straight back to B1. If the first child is itself a group, PageOf is null and
    // the selection descends another level.
    if (PageOf(first) && PageOf(first) == Pages->currentWidget()) {
        if (QTreeWidgetItem* above = tvPages->itemAbove(node)) tvPages->setCurrentItem(above);
    } else {
        tvPages->setCurrentItem(first);
    }
}

// Takes the first match in tree order; a page that has no node leaves the selection alone.
void TCustomOptionsForm::SelectPage(QWidget* page)
{
    for (QTreeWidgetItemIterator it(tvPages); *it; ++it)
        if (PageOf(*it) == page) {
            tvPages->setCurrentItem(*it);
            return;
        }
}

void TCustomOptionsForm::showEvent(QShowEvent* event)
{
    // A node selected before showing, for instance through SelectPage, is kept, also when the
    // dialog is shown again.
    if (!tvPages->currentItem() && tvPages->topLevelItemCount() > 0)
        tvPages->setCurrentItem(tvPages->topLevelItem(0));
    TFormEx::showEvent(event);
}

} // namespace kastelo
