#pragma once
#include <QString>

#include "client/forms/ColumnsSetup.h"
#include "client/grid/DBDataGrid.h"
#include "core/settings/SettingsSection.h"

namespace kastelo
{

// Parts of a stored grid layout.
enum TGridLayoutFlag : unsigned {
    glWidths = 1,
    glVisibility = 2,
    glOrder = 4,
    glAlignment = 8,
    glColors = 0x10,
    glCaptions = 0x20,
    glTitleAlignment = 0x40,
    glSort = 0x80,
    glCreateColumns = 0x100,      // reading: a column for an entry whose field has none
    glCreateOnlyExisting = 0x200, // with glCreateColumns: only for fields the open dataset has
};

// Reads the layout stored under Name (the grid's object name when empty). True when every
// column of the grid was matched by an entry, or none was.
bool LoadGridLayout(TDBDataGrid& Grid, const TSettingsSection& Section, unsigned Flags,
                    const QString& Name = {});
// Writes the grid's layout under its object name. With Defaults, width, visibility, position,
// caption and alignment of a column are written only where they differ from the default entry
// of its field.
void SaveGridLayout(TDBDataGrid& Grid, TSettingsSection& Section, unsigned Flags,
                    const TSetupColumns* Defaults = nullptr);
// Index of the column showing FieldName (ignoring case), -1 when none.
int FindColumnIndex(TDBDataGrid& Grid, const QString& FieldName);

} // namespace kastelo
