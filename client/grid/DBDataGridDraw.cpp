// Cell and title drawing of the data grid, and its cell hints.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

#include "client/grid/DBDataGrid.h"

namespace kastelo
{

using namespace vcl::clr;
using vcl::ColorToRGB;
using vcl::ToQColor;

// A null field gives an empty string, so cells without a bound column need no check of their own.
// Both callers here pick the data link's record first, and the text comes from that record.
QString TDBDataGrid::FieldDisplayText(TField* F) const
{
    return F ? QString::fromStdString(F->DisplayText()) : QString();
}

// DataRow counts from the first visible record: with TopRecord() at 40, row 3 is record 43. In
// multi-select mode a marked record is highlighted whatever the focus or Selected says. Otherwise
// the cell must be selected, and the grid or its editor focused unless dgAlwaysShowSelection is
// set. While updateLock_ is not zero, that second path works for dgRowSelect alone.
bool TDBDataGrid::HighlightCell(int DataCol, int DataRow, bool Selected)
{
    (void)DataCol;
    if (!dataLink_->Active()) return false;
    const int pos = TopRecord() + DataRow;
    if (HasOption(dgMultiSelect) && selected_->RowSelected(pos)) return true;
    const bool focused = hasFocus() || (InplaceEditor() && InplaceEditor()->hasFocus());
    return Selected && (focused || HasOption(dgAlwaysShowSelection)) &&
           (updateLock_ == 0 || HasOption(dgRowSelect));
}

// The handler may change both A and the canvas brush and font, and DrawDataCell paints with
// whatever it leaves there. CellHintText calls it too, with state 0, so a handler also runs when
// nothing is being painted.
void TDBDataGrid::DoSetCellAttributes(int Col, int Row, TDBDataGridColumn* Column, TGridDrawState State,
                                      TCellAttribs& A)
{
    if (SetCellAttributes) SetCellAttributes(*this, Col, Row, Column, Canvas(), State, A);
}

bool TDBDataGrid::DrawTitleHot(int c, int r) const
{
    return c == hotCol_ && r == hotRow_;
}

void TDBDataGrid::Paint(QPainter& p, const QRect& dirty)
{
    // While frozen, the stored picture replaces all cell drawing, so neither the data link nor the
    // handlers are touched.
    if (frozen_) {
        p.drawPixmap(0, 0, frozenPicture_);
        return;
    }
    vcl::TCustomGrid::Paint(p, dirty);
}

void TDBDataGrid::DrawCell(int c, int r, const QRect& rect, TGridDrawState state)
{
    TCanvas& cv = Canvas();
    // An empty data set still counts as having data when editing is on and appending is allowed;
    // its cells then go through DrawDataCell.
    const bool noData = !dataLink_->Active() || (dataLink_->DataSetRows() == 0 &&
                                                 (!HasOption(dgEditing) || HasOption(dgNoAppendRecords)));
    // Without data, titles and indicator cells are still drawn and the data area alone is blanked.
    // While loading, or with no columns at all, every cell is blanked.
    if (loading_ || columns_->Count() == 0 || (r >= titleRows_ && noData && c >= indOffset_)) {
        cv.BrushColor = Color();
        cv.BrushClear = false;
        cv.FillRect(rect);
        return;
    }
    // Grid columns include the indicator and column indexes do not: with indOffset_ 1, grid column
    // 3 is column 2. A negative or too large index leaves col null, which DrawTitleCell and the
    // handler then receive.
    const int ci = c - indOffset_;
    TDBDataGridColumn* col = ci >= 0 && ci < columns_->Count() ? &(*columns_)[ci] : nullptr;
    if (r < titleRows_) {
        if (c < indOffset_) {
            cv.BrushColor = FixedColor();
            cv.FillRect(rect);
            // The edge is drawn in unthemed mode alone, when the cell is hot or dgFlatButtons is
            // off. In themed mode the hot cell gets a tool button instead.
            const bool flat = !DrawTitleHot(c, r) && (IsThemed() || HasOption(dgFlatButtons));
            if (!flat && !IsThemed()) cv.DrawEdge(rect.adjusted(0, 0, -1, -1), false);
            if (IsThemed() && DrawTitleHot(c, r)) cv.DrawThemedToolButton(this, rect);
            return;
        }
        DrawTitleCell(c, rect, col);
        // Row -1 tells the handler that this is a title. It runs after the title is complete, so
        // its output lands on top.
        if (OnDrawColumnCell) OnDrawColumnCell(*this, rect, ci, -1, col, state);
        return;
    }
    if (c < indOffset_) {
        DrawIndicatorCell(r, rect);
        return;
    }
    DrawDataCell(c, r, rect, state);
}

void TDBDataGrid::DrawTitleCell(int c, const QRect& rect, TDBDataGridColumn* col)
{
    TCanvas& cv = Canvas();
    QPainter* p = cv.Painter();
    const int ci = c - indOffset_;
    const bool buttons = !HasOption(dgTitleNotButtons);
    // The pressed look needs pressedInside_ and ends once a title drag starts; from then on the
    // hot title, unless it is the dragged one, is shown as the drop target.
    const bool pressed = ci == pressedTitle_ && pressedInside_ && buttons && !titleDrag_;
    const bool dropTarget = titleDrag_ && c == hotCol_ && ci != pressedTitle_;
    const bool themed = IsThemed();
    const bool hot = DrawTitleHot(c, 0);
    // A hot title loses its flat look, except while some title is pressed or when titles do not
    // act as buttons.
    const bool flat = (!hot || pressedTitle_ >= 0 || !buttons) && (themed || HasOption(dgFlatButtons));
    TColor bg = col ? col->Title().Color() : FixedColor();
    if (dropTarget) bg = ShadeColor(bg, 16);
    QRect cell = rect;
    int dx = 0;
    if (themed) {
        cv.BrushColor = bg;
        cv.FillRect(cell);
        cv.DrawThemedHeader(this, cell, pressed, dropTarget || hot);
        // Keeps the caption and arrow off the right and bottom borders of the themed header.
        cell.adjust(0, 0, -2, -2);
    } else {
        cv.BrushColor = bg;
        cv.FillRect(cell);
        cv.PenColor = flat && !pressed ? clBtnShadow : clBlack;
        cv.Line(cell.right(), cell.top(), cell.right(), cell.bottom());
        cv.Line(cell.left(), cell.bottom(), cell.right(), cell.bottom());
        // QRect's right() and bottom() are the last pixels inside, so a cell spanning 0 to 99 has
        // its border line at 99 and the inner frame ends at 98.
        const QRect inner = cell.adjusted(0, 0, -1, -1);
        if (flat && !pressed) {
            cv.BrushColor = bg;
            cv.FrameRect(inner);
        } else
            cv.DrawEdge(inner, pressed);
        // Arrow and caption move with dx, so the content sinks together with the button. Themed
        // titles keep dx at 0.
        if (pressed) dx = 1;
    }
    // A title without a column ends here with just its background and border.
    if (!col) return;
    TDBDataGridColumnTitle& t = col->Title();
    cv.Font = t.Font();
    cv.FontColor = t.FontColor();
    QRect textRect = cell.adjusted(0, 0, -1, -1);
    // Sort arrow.
    if (ci == sortColumn_ && sorted_ && buttons) {
        // The arrow is three quarters of the font height. A height of 16 gives s = 12, so the
        // title needs at least 21 pixels of width, and the caption then starts 17 pixels further
        // right. CellHintText repeats this arithmetic, so change both together.
        const int s = QFontMetrics(cv.Font).height() * 3 / 4;
        if (textRect.width() >= s + 9) {
            const int left = textRect.left() + (flat ? 6 : 5) + dx;
            int top;
            const int h = textRect.height();
            // The arrow follows the vertical alignment of the caption. Centred, with h = 20 and s
            // = 12, it starts 4 pixels down, plus the 2 added below.
            switch (t.VerticalAlignment()) {
            case TTextLayout::tlTop:
                top = textRect.top() + h / 5;
                break;
            case TTextLayout::tlBottom:
                top = textRect.bottom() - h / 5 - s;
                break;
            default:
                top = textRect.top() + (h - s) / 2;
                break;
            }
            top += 2 + dx;
            // The strip behind the arrow is repainted in the plain title colour; doing this in
            // themed mode would wipe out the header drawn there.
            if (!themed) {
                cv.BrushColor = bg;
                cv.FillRect(QRect(textRect.left() + dx, textRect.top(), s + 5, textRect.height()));
            }
            // With plainShadow all three sides get the same colour. Otherwise one or two sides are
            // light, which gives the arrow a raised edge to match the button.
            const bool plainShadow = themed || (flat && !pressed);
            const QColor shadow = ToQColor(clBtnShadow), light = ToQColor(clBtnHighlight);
            // The saved state keeps the arrow's pen and render hint from leaking into the caption
            // drawing.
            p->save();
            p->setRenderHint(QPainter::Antialiasing, false);
            if (sortOrder_ == TSortOrder::dsDescending) {
                // Pointing down.
                p->setPen(plainShadow ? shadow : light);
                p->drawLine(left, top, left + s, top);
                p->drawLine(left, top, left + s / 2, top + s);
                p->setPen(shadow);
                p->drawLine(left + s, top, left + s / 2, top + s);
            } else {
                p->setPen(shadow);
                p->drawLine(left, top + s, left + s, top + s);
                p->drawLine(left + s, top + s, left + s / 2, top);
                p->setPen(plainShadow ? shadow : light);
                p->drawLine(left, top + s, left + s / 2, top);
            }
            p->restore();
            // setLeft moves the left edge alone, so the caption area gets narrower by the arrow
            // strip instead of shifting.
            textRect.setLeft(textRect.left() + s + 5);
        }
    }
    // Lines of the caption.
    const int wrappedH = t.WrappedHeight > 0 ? t.WrappedHeight : QFontMetrics(cv.Font).height() + 4;
    int y;
    // For an area 30 high and text 20 high, y is 2 at the top, 13 at the bottom and 7 in the
    // middle. Without a stored wrapped height, one font line plus 4 is used.
    switch (t.VerticalAlignment()) {
    case TTextLayout::tlTop:
        y = 2;
        break;
    case TTextLayout::tlBottom:
        y = textRect.height() - wrappedH + 3;
        break;
    default:
        y = (textRect.height() - wrappedH) / 2 + 2;
        break;
    }
    const int imageIndex = images_ ? t.ImageIndex() : -1;
    // A clear brush stops DrawCellText from filling the text area, which would cover the header
    // background. It is set back to false after the loop for the cells drawn next.
    cv.BrushClear = true;
    const int n = static_cast<int>(t.Wrapped.size());
    // The loop runs at least once, so a title with no wrapped lines still gets its image.
    for (int i = 0; i < std::max(1, n); ++i) {
        const TWrappedLine line = n ? t.Wrapped[static_cast<size_t>(i)] : TWrappedLine{};
        // The band starts 2 pixels above the line because the text is drawn 2 pixels below the
        // band's top. With y = 7 and line.Top = 16 the band starts at 21 and the text at 23. A
        // single line uses the whole area and passes y as the top instead.
        QRect band(textRect.left(), textRect.top() + y + line.Top - 2, textRect.width(), line.Height);
        if (n <= 1) band = textRect;
        // The last band reaches down to the cell's bottom, so its text is not cut at the line
        // height.
        if (i == n - 1 && n > 1) band.setBottom(textRect.bottom());
        DrawCellText(band, 2 + dx, TImageAlignment::ialTextLeft, i == 0 ? imageIndex : -1,
                     HasOption(dgShowTitleEllipsis), t.Alignment(), line.Text, dx, n <= 1 ? 0 : 0,
                     n <= 1 ? y + dx : 2 + dx);
    }
    cv.BrushClear = false;
}

void TDBDataGrid::DrawIndicatorCell(int r, const QRect& rect)
{
    TCanvas& cv = Canvas();
    cv.BrushColor = FixedColor();
    cv.FillRect(rect);
    cv.PenColor = clBtnShadow;
    cv.Line(rect.right(), rect.top(), rect.right(), rect.bottom());
    // Without records the indicator keeps just its background and right border.
    if (!dataLink_->Active() || dataLink_->RecordCount() == 0) return;
    const int pos = RecordOfGridRow(r);
    if (pos < 0 || pos >= dataLink_->DataSetRows()) return;
    const bool current = r == Row();
    const bool sel = HasOption(dgMultiSelect) && selected_->RowSelected(pos);
    int img = -1;
    // For the current row, editing and inserting win over the selection mark: a selected row being
    // edited shows image 1, not 4. Selected rows other than the current one show 3, and the rest
    // show nothing.
    if (current) {
        const TDataSetState st = DataSet()->State();
        img = st == TDataSetState::dsEdit ? 1 : st == TDataSetState::dsInsert ? 2 : sel ? 4 : 0;
    } else if (sel)
        img = 3;
    if (img < 0) return;
    const QPixmap& pm = indicators_.Image(img);
    // Right-aligned with a small gap and centred vertically: a 12 pixel image in a 20 pixel row
    // starts 4 pixels down.
    cv.Draw(rect.right() - pm.width() - 2, rect.top() + (rect.height() - pm.height()) / 2, pm);
}

void TDBDataGrid::DrawDataCell(int c, int r, const QRect& rect, TGridDrawState state)
{
    TCanvas& cv = Canvas();
    const int ci = c - indOffset_;
    TDBDataGridColumn* col = ci >= 0 && ci < columns_->Count() ? &(*columns_)[ci] : nullptr;
    const int dataRow = r - titleRows_;
    // Three row numbers are in use: dataRow counts visible rows, bufRow indexes the data link's
    // records, and pos, computed below, is the position in the data set that the selection works
    // with. Mixing them up shows or highlights the wrong record.
    const int bufRow = DataRowOfGridRow(r);
    const bool hasRecord = dataLink_->Active() && bufRow >= 0 && bufRow < dataLink_->RecordCount();
    const TColor colColor = col ? col->Color() : Color();
    if (!hasRecord) {
        cv.BrushColor = colColor;
        cv.FillRect(rect);
        // The grid lines go on below the last record.
        if (defaultDrawing_ && HasOption(dgColLines)) {
            cv.PenColor = gridLineColor_;
            cv.Line(rect.right(), rect.top(), rect.right(), rect.bottom());
        }
        return;
    }
    TCellAttribs a;
    a.ImageAlignment = col ? col->ImageAlignment() : TImageAlignment::ialCellLeft;
    a.GridLineColor = gridLineColor_;
    a.Alignment = col ? col->Alignment() : TAlignment::taLeftJustify;
    a.AdaptiveGridLines = HasOption(dgAdaptiveGridLinesColor);
    // DrawParts is a bit mask: 1 for text and image, 4 for grid lines, 2 for the focus rectangle.
    // With default drawing off it starts at 0, and the attribute handler can still switch parts
    // on.
    a.DrawParts = defaultDrawing_ ? 7 : 0;
    const int pos = TopRecord() + dataRow;
    const bool focused = hasFocus() || (InplaceEditor() && InplaceEditor()->hasFocus());
    // Field reads follow the active record, so it must be set before the text is fetched. It is
    // released with -1 once the attribute handler has run.
    dataLink_->SetActiveRecord(bufRow);
    TField* f = col ? col->Field() : nullptr;
    a.Text = FieldDisplayText(f);
    bool hl = !HasOption(dgNotShowSelection) && HighlightCell(ci, dataRow, (state & vcl::gdSelected) != 0);
    // With a multi-selection the current row outside it is not highlighted.
    if (hl && HasOption(dgMultiSelect) && selected_->Count() > 0 && !selected_->RowSelected(pos)) hl = false;
    cv.Font = col ? col->Font() : font();
    if (hl) {
        cv.BrushColor = clHighlight;
        if (!focused) {
            // An unfocused selection is shown in a half-way mix of highlight and window colour.
            // Each byte is halved before adding, so channels cannot overflow into each other: 200
            // and 255 give 100 + 127 = 227.
            const uint32_t h = static_cast<uint32_t>(ColorToRGB(clHighlight)),
                           w = static_cast<uint32_t>(ColorToRGB(clWindow));
            uint32_t m = 0;
            for (int sh = 0; sh <= 16; sh += 8)
                m |= ((((h >> sh) & 0xFF) / 2 + ((w >> sh) & 0xFF) / 2) & 0xFF) << sh;
            cv.BrushColor = static_cast<TColor>(m);
        }
        cv.FontColor = clHighlightText;
    } else {
        cv.BrushColor = colColor;
        cv.FontColor = col ? col->FontColor() : fontColor_;
    }
    cv.BrushClear = false;
    // Handlers get the highlight actually shown rather than the grid's own selection bit. The
    // focus rectangle further down still tests the unmodified state.
    TGridDrawState st = state;
    if (hl)
        st |= vcl::gdSelected;
    else
        st &= ~vcl::gdSelected;
    if (HasOption(dgNotShowSelection)) st &= ~vcl::gdSelected;
    dataLink_->SetActiveRecord(bufRow); // the selection test may have read another row
    // Brush and font are set before this call, so the handler can override them; setting them
    // later would discard its changes.
    DoSetCellAttributes(c, pos, col, st, a);
    dataLink_->SetActiveRecord(-1);
    // Room for the lines.
    QRect cell = rect;
    const bool lastCol = c == ColCount() - 1;
    // The last column gets a right line even with row lines alone, which closes the grid at its
    // edge.
    const bool rightLine = HasOption(dgColLines) || (lastCol && HasOption(dgRowLines));
    const bool bottomLine = HasOption(dgRowLines);
    // The cell gives up one pixel for each line, so neither its background nor the focus rectangle
    // falls on the grid lines.
    if (rightLine) cell.setRight(cell.right() - 1);
    if (bottomLine) cell.setBottom(cell.bottom() - 1);
    if (a.DrawParts & 1) {
        DrawCellText(cell, a.TextLeft, a.ImageAlignment, a.ImageIndex, col && col->ShowEllipsis(),
                     a.Alignment, a.Text, 0, 0, a.TextTop);
    }
    // Called between text and lines: the handler can paint over the text, while the grid lines and
    // focus rectangle stay on top.
    if (OnDrawColumnCell) OnDrawColumnCell(*this, rect, ci, dataRow, col, st);
    if (a.DrawParts & 4) {
        TColor lc = a.GridLineColor;
        // The adaptive line colour comes from the brush as the handlers left it. A brush in the
        // plain highlight or inactive caption colour keeps the set line colour, provided the grid
        // is focused or dgAlwaysShowSelection is on.
        if (a.AdaptiveGridLines && ((cv.BrushColor != clHighlight && cv.BrushColor != clInactiveCaption) ||
                                    (!focused && !HasOption(dgAlwaysShowSelection))))
            lc = ShadeColor(cv.BrushColor, -48);
        cv.PenColor = lc;
        if (QPainter* p = cv.Painter(); p && rect.width() > 1 && rect.height() > 1) {
            // The same pixels as the polyline below, without the stroker.
            const QColor lineColor = vcl::ToQColor(lc);
            if (rightLine) p->fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), lineColor);
            if (bottomLine) p->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), lineColor);
        } else {
            std::vector<QPoint> pts;
            if (rightLine) {
                pts.push_back({rect.right(), rect.top()});
                pts.push_back({rect.right(), rect.bottom()});
            }
            if (bottomLine) {
                // With both lines the bottom right corner is already in the list and is shared.
                // With the bottom line alone it has to be added as the starting point.
                if (pts.empty()) pts.push_back({rect.right(), rect.bottom()});
                pts.push_back({rect.left(), rect.bottom()});
            }
            cv.Polyline(pts);
        }
    }
    if ((a.DrawParts & 2) && (state & vcl::gdSelected) && focused && HasOption(dgShowFocusRect) &&
        r == Row()) {
        QRect fr = cell;
        // In row select mode the whole row should look like one frame. Each cell's rectangle is
        // pushed 4 pixels past its inner sides and clipped to the cell, which hides the vertical
        // edges between cells. The first data cell keeps its left side and the last its right
        // side.
        if (HasOption(dgRowSelect)) {
            if (c > vcl::TCustomGrid::FixedCols()) fr.setLeft(fr.left() - 4);
            if (c < ColCount() - 1) fr.setRight(fr.right() + 4);
            cv.Painter()->save();
            cv.Painter()->setClipRect(cell);
            cv.DrawFocusRect(fr);
            cv.Painter()->restore();
        } else
            cv.DrawFocusRect(fr);
    }
}

void TDBDataGrid::DrawCellImage(const QRect& area, int imageIndex, int dx, int dy)
{
    TCanvas& cv = Canvas();
    // The fill comes before the index check, so an index out of range leaves plain background
    // rather than old pixels.
    cv.FillRect(area);
    if (imageIndex < 0 || !images_ || imageIndex >= images_->Count()) return;
    QPainter* p = cv.Painter();
    p->save();
    // Intersecting keeps any clip already set on the painter, so the image stays within both.
    p->setClipRect(area, Qt::IntersectClip);
    const QPixmap& pm = images_->Image(imageIndex);
    p->drawPixmap(area.left() + dx, area.top() + dy, pm);
    p->restore();
}

void TDBDataGrid::DrawCellText(const QRect& rect, int left, TImageAlignment ia, int imageIndex, bool ellipsis,
                               TAlignment align, const QString& text, int dx, int dy, int top)
{
    TCanvas& cv = Canvas();
    // Widths are measured with the canvas font, so the caller must set it before this call.
    const QFontMetrics fm(cv.Font);
    const bool hasImage = imageIndex != -1 && images_;
    const int d = hasImage ? images_->Width() + 2 : 0;
    int ellipsisW = 0;
    const bool imageRight = ia == TImageAlignment::ialTextRight || ia == TImageAlignment::ialCellRight;
    // The text is measured (shaped) only where its width matters: left-aligned text without
    // an ellipsis or a right image is clipped to the cell anyway.
    const bool measure = ellipsis || align != TAlignment::taLeftJustify || (hasImage && imageRight);
    // The -2 takes back the gap after the image when there is no text: a 16 pixel image alone
    // needs 18 - 2 = 16. Unmeasured text counts as 0, so needed is not the real width in that
    // case.
    const int needed = d + (text.isEmpty() ? -2 : measure ? fm.horizontalAdvance(text) : 0);
    if (measure) {
        if (needed > rect.width() - left - 2) {
            // Centring text that is too long would cut both ends; left-aligned, its beginning
            // stays readable.
            if (align == TAlignment::taCenter) align = TAlignment::taLeftJustify;
            if (ellipsis) {
                ellipsisW = fm.horizontalAdvance("...") + 4;
                // Room for one average character is kept beside the dots. With width 20, left 2,
                // no image and a character width of 7, at most 11 pixels remain for them; at zero
                // or less the ellipsis is dropped.
                const int rest = rect.width() - left - d - fm.averageCharWidth();
                ellipsisW = std::min(ellipsisW, rest);
                if (ellipsisW <= 0) ellipsisW = 0;
            }
        }
    }
    int x;
    QRect ellRect;
    switch (align) {
    case TAlignment::taRightJustify:
        // left acts as the right margin here. In a cell from 0 to 99 with needed 40 and left 2, x
        // is 58 and the text ends 2 pixels before the cell does. An ellipsis goes to the left
        // side, and the text then starts no earlier than its end.
        x = rect.right() + 1 - needed - left;
        if (ellipsisW) {
            x = std::max(x, rect.left() + ellipsisW);
            ellRect = QRect(rect.left(), rect.top(), ellipsisW, rect.height());
        }
        break;
    case TAlignment::taCenter:
        x = rect.left() + (rect.width() - needed) / 2;
        break;
    default:
        x = rect.left() + left;
        if (ellipsisW) ellRect = QRect(rect.right() + 1 - ellipsisW, rect.top(), ellipsisW, rect.height());
        break;
    }
    QRect textArea = rect;
    if (hasImage) {
        const int ih = images_->Height();
        // An image as high as the row, or higher, starts 1 pixel down, so its top stays visible
        // and the bottom is cut.
        const int iy = (rect.height() - ih) / 2 > 1 ? (rect.height() - ih) / 2 : 1;
        QRect ir;
        // The text variants place the image next to the text, wherever alignment has put it. The
        // cell variants pin it to a cell edge and shrink the text area, so text cannot run over
        // the image.
        switch (ia) {
        case TImageAlignment::ialTextLeft:
            ir = QRect(x, rect.top(), d, rect.height());
            x += d;
            break;
        case TImageAlignment::ialTextRight:
            // x + needed - d is the end of the text. The cap keeps the image inside the cell when
            // the text is too long.
            ir = QRect(std::min(x + needed - d + 2, rect.right() - d), rect.top(), d, rect.height());
            break;
        case TImageAlignment::ialCellLeft:
            ir = QRect(rect.left() + left, rect.top(), d, rect.height());
            textArea.setLeft(ir.right() + 1);
            if (align == TAlignment::taLeftJustify) x = textArea.left();
            break;
        case TImageAlignment::ialCellRight:
            ir = QRect(rect.right() + 1 - left - d, rect.top(), d, rect.height());
            textArea.setRight(ir.left() - 1);
            break;
        }
        DrawCellImage(ir.intersected(rect), imageIndex, 0, iy);
    }
    if (ellipsisW && ellRect.isValid()) {
        // Overlong centred text was turned into left-aligned text above, so just left and right
        // alignment can occur with an ellipsis.
        if (align == TAlignment::taLeftJustify)
            textArea.setRight(std::min(textArea.right(), ellRect.left() - 1));
        else
            textArea.setLeft(std::max(textArea.left(), ellRect.right() + 1));
    }
    // The area left of the text when the image is not there is filled with the brush.
    if (!cv.BrushClear) cv.FillRect(hasImage ? textArea : rect);
    const bool clear = cv.BrushClear;
    // The background is already filled, so the text is drawn with a clear brush. The caller's
    // setting is put back at the end.
    cv.BrushClear = true;
    cv.TextRect(textArea, x + dx, rect.top() + top + dy, text);
    if (ellipsisW && ellRect.isValid()) {
        if (!clear) {
            cv.BrushClear = false;
            cv.FillRect(ellRect);
            cv.BrushClear = true;
        }
        cv.TextRect(ellRect, ellRect.left() + 2, rect.top() + top + dy, "...");
    }
    cv.BrushClear = clear;
}

// ---- hints ---------------------------------------------------------------------------------

QString TDBDataGrid::CellHintText(int Col, int Row, bool* needed)
{
    // The returned text and needed are separate answers: text can come back although it fits in
    // the cell, and needed says whether a hint is worth showing. The early returns leave it false.
    if (needed) *needed = false;
    const int ci = Col - indOffset_;
    if (ci < 0 || ci >= columns_->Count()) return {};
    TDBDataGridColumn& col = (*columns_)[ci];
    QRect area = CellRect(Col, Row);
    if (area.isEmpty()) return {};
    QString text;
    QFont font;
    int left = 2;
    TAlignment align;
    if (Row < titleRows_) {
        text = col.Title().Caption();
        font = col.Title().Font();
        align = col.Title().Alignment();
        if (ci == sortColumn_ && sorted_ && !HasOption(dgTitleNotButtons)) {
            // The same room DrawTitleCell takes for the sort arrow, with the same minimum width: a
            // font height of 16 gives 17 pixels, applied from a width of 21.
            const int room = QFontMetrics(font).height() * 3 / 4 + 5;
            if (area.width() >= room + 4) area.setLeft(area.left() + room);
        }
        if (images_ && col.Title().ImageIndex() >= 0) area.setLeft(area.left() + images_->Width() + 1);
        area.setRight(area.right() - (IsThemed() ? 1 : 2));
    } else {
        if (!dataLink_->Active() || !col.Field()) return {};
        const int bufRow = DataRowOfGridRow(Row);
        if (bufRow < 0 || bufRow >= dataLink_->RecordCount()) return {};
        // The row must be active while the field is read and the handler runs. No return may be
        // added before RestoreActiveRecord, or the data link would stay on the hovered row.
        SetActiveRow(Row - titleRows_);
        const QString shown = FieldDisplayText(col.Field());
        TCellAttribs a;
        a.Text = shown;
        // Hint starts out equal to the shown text, so any difference afterwards means the handler
        // supplied its own.
        a.Hint = shown;
        a.Alignment = col.Alignment();
        a.ImageAlignment = col.ImageAlignment();
        DoSetCellAttributes(Col, Row, &col, 0, a);
        RestoreActiveRecord();
        font = col.Font();
        align = a.Alignment;
        left = a.TextLeft;
        // A handler's own hint is shown even if the cell text fits. Setting it to an empty string
        // suppresses the hint for that cell.
        if (a.Hint != shown) {
            if (needed) *needed = !a.Hint.isEmpty();
            return a.Hint;
        }
        text = a.Text;
        if (a.ImageIndex >= 0 && images_) {
            if (a.ImageAlignment == TImageAlignment::ialTextRight ||
                a.ImageAlignment == TImageAlignment::ialCellRight)
                area.setRight(area.right() - images_->Width() - 2);
            else
                area.setLeft(area.left() + images_->Width() + 2);
        }
    }
    const int tw = QFontMetrics(font).horizontalAdvance(text);
    // With an area 100 wide, left 2 and column lines on, 93 pixels are available; wider text needs
    // a hint.
    const int avail = area.width() - left - 4 - (HasOption(dgColLines) ? 1 : 0);
    // A column running past the right edge of the view can hide the end of right-aligned or
    // centred text even if the text fits the column.
    const bool cutByEdge = ColLeft(Col) + ColWidth(Col) > viewport()->width();
    // A row cut off at the bottom of the view gets a hint for any text, however short.
    const bool lastPartial = Row >= titleRows_ && RowTop(Row) + RowHeight(Row) > viewport()->height();
    if (needed)
        *needed = !text.isEmpty() &&
                  (tw > avail || (cutByEdge && align != TAlignment::taLeftJustify) || lastPartial);
    return text;
}

void TDBDataGrid::ShowCellHint()
{
    if (!HasOption(dgShowHint) || hotCol_ < indOffset_ || hotRow_ < 0) return;
    bool needed = false;
    const QString text = CellHintText(hotCol_, hotRow_, &needed);
    if (!needed) return;
    // The label is created on first use and reused for later cells until HideCellHint drops it.
    // The grid is its parent and so owns it.
    if (!hintWindow_) {
        hintWindow_ = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
        hintWindow_->setPalette(QToolTip::palette());
        hintWindow_->setAutoFillBackground(true);
        hintWindow_->setObjectName("CellHint");
    }
    hintWindow_->setText(text);
    // Text and font have to be set before adjustSize, which computes the label's size from them.
    hintWindow_->setFont(hotRow_ < titleRows_ ? titleFont_ : font());
    hintWindow_->adjustSize();
    // A long text is cut at the grid's width instead of stretching over the screen.
    if (hintWindow_->width() > width()) hintWindow_->resize(width(), hintWindow_->height());
    const QRect cell = CellRect(hotCol_, hotRow_);
    // A tooltip is a top-level window, so the position must be in screen coordinates. The one
    // pixel offset puts it just inside the cell's corner.
    hintWindow_->move(viewport()->mapToGlobal(cell.topLeft() + QPoint(1, 1)));
    hintWindow_->show();
}

void TDBDataGrid::HideCellHint()
{
    // The timer is stopped first, so a hint still waiting does not appear after the hide.
    if (hintTimer_) hintTimer_->Stop();
    if (hintWindow_) {
        hintWindow_->hide();
        // deleteLater leaves the deletion to the event loop, so this may run during one of the
        // label's own events. Clearing the pointer makes the next ShowCellHint create a new label.
        hintWindow_->deleteLater();
        hintWindow_ = nullptr;
    }
}

} // namespace kastelo
