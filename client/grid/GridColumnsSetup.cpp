/*
 * Moves column settings between a grid and two dialogs. SetupGridColumns copies the grid's columns
 * into a list, lets the dialog edit it and, after OK, hands it to ApplySetupColumns; a cancelled
 * dialog leaves the grid as it was. EditGridColumnProps does the same for a single column,
 * straight between the column and the form's controls. Widths are edited in characters, so a
 * changed one is set as the field's display width and the column then takes its default width.
 */
#include "client/grid/GridColumnsSetup.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "client/grid/DBDataGrid.h"
#include "core/ui/UiUtils.h"
#include "platform/db/Field.h"

namespace kastelo
{

void CopyGridColumnToSetup(TDBDataGridColumn& Column, TSetupColumn& Dest)
{
    Dest.Caption = Column.Title().Caption();
    Dest.Width = Column.WidthInChars(Column.Width());
    Dest.Alignment = Column.Alignment();
    Dest.TextColor = Column.FontColor();
    Dest.Color = Column.Color();
    Dest.FieldName = Column.FieldName();
    Dest.Visible = Column.Visible();
}

void ApplySetupColumns(TDBDataGrid& Grid, const TSetupColumns& Columns)
{
    auto& cols = Grid.Columns();
    cols.BeginUpdate();
    // The destructor closes the update on a normal exit and also when a setter throws, so
    // BeginUpdate is always paired.
    struct TEnd {
        TDBDataGridColumns& c;
        ~TEnd() { c.EndUpdate(); }
    } end{cols};
    for (int i = 0; i < Columns.Count(); ++i) {
        const TSetupColumn& s = Columns[i];
        // The lookup goes by field name, not by position, because SetIndex below moves columns
        // while the loop runs.
        TDBDataGridColumn* c = cols.FindColumn(s.FieldName);
        if (!c) continue;
        c->Title().SetCaption(s.Caption);
        c->SetAlignment(s.Alignment);
        c->SetFontColor(s.TextColor);
        c->SetColor(s.Color);
        // Only entries marked Modified touch the width; the others keep their present pixel width.
        if (TField* f = c->Field(); f && s.Modified) {
            f->SetDisplayWidth(s.Width);
            c->SetWidth(c->DefaultWidth());
        }
        c->SetVisible(s.Visible);
        // Working upwards settles the front first: columns A, B, C with the list C, A, B are in
        // order after i = 0. The check covers a list longer than the grid.
        if (i < cols.Count()) c->SetIndex(i);
    }
}

bool SetupGridColumns(TDBDataGrid& Grid, const TSetupColumns* Defaults, int Options)
{
    auto d = vcl::CreateForm<TdlgColumnsSetup>(Grid.window());
    auto& cols = Grid.Columns();
    for (int i = 0; i < cols.Count(); ++i)
        CopyGridColumnToSetup(cols[i], d->ColumnList.Add());
    if (Defaults) d->DefaultList = *Defaults;
    d->SetOptions(Options);
    if (!d->Execute()) return false;
    ApplySetupColumns(Grid, d->ColumnList);
    return true;
}

bool EditGridColumnProps(TDBDataGridColumn& Column, int Flags, const TSetupColumn* Defaults)
{
    std::unique_ptr<TColumnPropsForm> f;
    if (Defaults)
        f = vcl::CreateForm<TColumnPropsForm>(Column.Grid() ? Column.Grid()->window() : nullptr,
                                              TColumnDefaults{Defaults->Caption, Defaults->Width,
                                                              Defaults->Alignment, Defaults->TextColor,
                                                              Defaults->Color});
    else
        f = vcl::CreateForm<TColumnPropsForm>(Column.Grid() ? Column.Grid()->window() : nullptr);
    f->edCaption->setText(Column.Title().Caption());
    const int width = Column.WidthInChars(Column.Width());
    f->edWidth->setValue(width);
    f->SetAlignment(Column.Alignment());
    f->SetTextColor(vcl::ColorToRGB(Column.FontColor()));
    f->SetBkgColor(vcl::ColorToRGB(Column.Color()));
    const QColor window = vcl::ToQColor(vcl::clr::clWindow);
    const QColor face = vcl::ToQColor(vcl::clr::clBtnFace);
    // Flags decide only which controls can be edited: 3 opens caption and width and disables the
    // rest.
    SetControlsEnabled((Flags & 1) != 0, {f->edCaption}, window, face);
    SetControlsEnabled((Flags & 2) != 0, {f->edWidth}, window, face);
    SetControlsEnabled((Flags & 4) != 0, {f->cbAlgnment}, window, face);
    SetControlsEnabled((Flags & 8) != 0, {f->cbTextColor, f->cbBkgColor}, window, face);
    if (f->ShowModal() != QDialog::Accepted) return false;
    Column.Title().SetCaption(f->edCaption->text());
    Column.SetAlignment(f->Alignment());
    Column.SetFontColor(f->TextColor());
    Column.SetColor(f->BkgColor());
    // An untouched width is not written back, so pressing OK alone does not resize the column.
    if (f->edWidth->value() != width)
        if (TField* field = Column.Field()) {
            field->SetDisplayWidth(f->edWidth->value());
            Column.SetWidth(Column.DefaultWidth());
        }
    return true;
}

} // namespace kastelo
