#pragma once
#include <QLineEdit>
#include <string_view>

#include "platform/db/DataSource.h"

namespace kastelo
{

// A line edit bound to one text field of a data source: it shows the field of the current row,
// puts the dataset into edit state when the user types and writes its text back when the row is
// posted.
class TDBEdit : public QLineEdit
{
public:
    explicit TDBEdit(QWidget* Parent = nullptr);

    void SetDataSource(TDataSource* Source) { link_.SetDataSource(Source); }
    void SetDataField(std::string_view Name) { link_.SetFieldName(Name); }
    TField* Field() const { return link_.Field(); }

private:
    void ShowField();
    TFieldDataLink link_;
    bool showing_ = false;
};

} // namespace kastelo
