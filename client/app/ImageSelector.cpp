/*
 * Draws the two widgets for choosing an image: a grid of pictures and a flat button showing the
 * current one. The grid numbers its images row by row, and painting and clicking use the same
 * numbering, so a click reports the cell that the user sees. The button takes its images and its
 * size from a TDMImages object and asks that object to open the picker when clicked.
 */
#include "client/app/ImageSelector.h"

#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/DMServices.h"
#include "platform/vcl/ImageList.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace kastelo
{

TImagePalette::TImagePalette(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("ImageSelector");
    setMouseTracking(true);
}

void TImagePalette::SetGrid(int Columns, int Rows)
{
    // At least one column and row: paintEvent divides by columns_.
    columns_ = std::max(1, Columns);
    rows_ = std::max(1, Rows);
    updateGeometry();
    resize(sizeHint());
    update();
}

void TImagePalette::SetSelected(int Column, int Row)
{
    // Stored unchecked. A position that holds no image, such as -1, simply highlights nothing.
    selCol_ = Column;
    selRow_ = Row;
    update();
}

int TImagePalette::CellSize() const
{
    return (Images ? Images->Width() : 16) + DpiScale(8);
}

QRect TImagePalette::CellRect(int Row, int Column) const
{
    const int s = CellSize();
    return QRect(Column * s, Row * s, s, s);
}

QSize TImagePalette::sizeHint() const
{
    return QSize(columns_ * CellSize(), rows_ * CellSize());
}

void TImagePalette::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (!Images) return;
    // Images fill the grid row by row: with 10 columns, image 23 lands in row 2, column 3. Those
    // beyond the last cell are not drawn.
    for (int i = 0; i < Images->Count() && i < columns_ * rows_; ++i) {
        const QRect r = CellRect(i / columns_, i % columns_);
        if (i / columns_ == selRow_ && i % columns_ == selCol_) {
            p.fillRect(r.adjusted(1, 1, -1, -1), palette().highlight());
            p.setPen(palette().highlight().color().darker());
            // A one-pixel pen draws the right and bottom edges one pixel outside the rectangle,
            // hence -2 here against -1 for the fill.
            p.drawRect(r.adjusted(1, 1, -2, -2));
        }
        const QPixmap& pm = Images->Image(i);
        p.drawPixmap(r.x() + (r.width() - pm.width()) / 2, r.y() + (r.height() - pm.height()) / 2, pm);
    }
}

void TImagePalette::mouseReleaseEvent(QMouseEvent* Event)
{
    const QPoint pos = Event->position().toPoint();
    const int s = CellSize();
    // The button may be released outside the widget. Negative positions must go before the
    // division, which rounds towards zero: -3 / 24 would give column 0.
    if (pos.x() < 0 || pos.y() < 0) return;
    const int col = pos.x() / s, row = pos.y() / s;
    if (col >= columns_ || row >= rows_) return;
    if (!Images || row * columns_ + col >= Images->Count()) return;
    // Selected before the callback runs, so the handler already reads the new cell from the
    // palette.
    SetSelected(col, row);
    if (OnCellClick) OnCellClick(row, col);
}

namespace
{
TDMImages& RunningImages()
{
    // The button holds a reference, which cannot be empty, so without a data module its
    // construction fails here.
    TDM* dm = TDM::Instance();
    if (!dm) throw Exception("The data module does not exist.");
    return dm->Images();
}
} // namespace

TImageSelector::TImageSelector(QWidget* Owner, TDMImages* Images)
    : QToolButton(Owner), images_(Images ? *Images : RunningImages())
{
    SelectedId = Variant::Null();
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(kSelectImageHint);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setPopupMode(QToolButton::DelayedPopup);
    const int s = images_.ImagesDB->Width();
    setIconSize(QSize(s, images_.ImagesDB->Height()));
    // Fixed from the image size at this moment. images_ is already bound, which sizeHint needs.
    setFixedSize(sizeHint());
    connect(this, &QToolButton::clicked, this, [this] { images_.Popup(*this); });
}

QSize TImageSelector::sizeHint() const
{
    return QSize(images_.ImagesDB->Width() + DpiScale(21), images_.ImagesDB->Height() + DpiScale(2));
}

void TImageSelector::ShowImage(int Index)
{
    // Keeps the index as given, even out of range; the button then has no icon.
    shown_ = Index;
    const vcl::TImageList& list = *images_.ImagesDB;
    setIcon(Index >= 0 && Index < list.Count() ? QIcon(list.Image(Index)) : QIcon());
}

void TImageSelector::paintEvent(QPaintEvent*)
{
    QStylePainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // Drawn as under the mouse while it has the keyboard focus.
    if (hasFocus()) opt.state |= QStyle::State_MouseOver | QStyle::State_Raised;
    // The image on the left, the drop-down arrow in the extra width on the right.
    const int arrow = DpiScale(21);
    const QRect all = rect();
    // Flat: the frame shows only under the mouse, while pressed or with the focus.
    if (opt.state & (QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On))
        p.drawPrimitive(QStyle::PE_PanelButtonTool, opt);
    if (!opt.icon.isNull()) {
        const QPixmap pm = opt.icon.pixmap(iconSize());
        // Unscaled, a 16-pixel image makes the button 37 by 18: x is (37 - 21 - 16) / 2 + 2 = 2
        // and y is 1.
        p.drawPixmap((all.width() - arrow - pm.width()) / 2 + DpiScale(2), (all.height() - pm.height()) / 2,
                     pm);
    }
    QStyleOption a;
    a.initFrom(this);
    // In the same example the arrow covers x 21 to 33, clear of the image, which ends at 17.
    a.rect = QRect(all.right() - arrow + DpiScale(6), all.top(), arrow - DpiScale(8), all.height());
    p.drawPrimitive(QStyle::PE_IndicatorArrowDown, a);
}

} // namespace kastelo
