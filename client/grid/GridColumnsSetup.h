#pragma once
#include "client/forms/ColumnsSetup.h"

namespace kastelo
{

class TDBDataGrid;
class TDBDataGridColumn;

// Copies a grid column's caption, width in characters, alignment, colours, field and visibility.
void CopyGridColumnToSetup(TDBDataGridColumn& Column, TSetupColumn& Dest);
// The column set-up dialog on a grid's columns; true after OK.
bool SetupGridColumns(TDBDataGrid& Grid, const TSetupColumns* Defaults, int Options);
// Applies a closed set-up dialog's list to the grid (the part of SetupGridColumns after OK).
void ApplySetupColumns(TDBDataGrid& Grid, const TSetupColumns& Columns);
// The column properties dialog on one column; Flags: 1 caption, 2 width, 4 alignment, 8 colours.
bool EditGridColumnProps(TDBDataGridColumn& Column, int Flags, const TSetupColumn* Defaults);

} // namespace kastelo
