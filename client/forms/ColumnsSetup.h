#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "client/forms/ColumnProps.h"
#include "client/forms/MultiSelPos.h"

namespace kastelo
{

inline constexpr const char* kNoVisibleColumn = "At least one visible column should be specified.";

enum TSetupColumnOption : unsigned { scoDefault = 1, scoMandatory = 2 };

// One column of a column layout; its position is its index in the list.
struct TSetupColumn {
    QString Caption;
    QString FieldName;
    int Width = 0; // in characters
    TAlignment Alignment = TAlignment::taLeftJustify;
    vcl::TColor TextColor = vcl::clr::clWindowText;
    vcl::TColor Color = vcl::clr::clWindow;
    bool Visible = true;
    int Tag = 0;
    unsigned Options = 0;
    bool Modified = false;
    void Assign(const TSetupColumn& Other) { *this = Other; }
};

class TSetupColumns
{
public:
    TSetupColumns() = default;
    TSetupColumns(const TSetupColumns& Other) { Assign(Other); }
    TSetupColumns& operator=(const TSetupColumns& Other)
    {
        Assign(Other);
        return *this;
    }
    TSetupColumn& Add();
    TSetupColumn& GetItem(int Index) const { return *items_.at(static_cast<size_t>(Index)); }
    TSetupColumn& operator[](int Index) const { return GetItem(Index); }
    int Count() const { return static_cast<int>(items_.size()); }
    // The first column of that field name (without regard to case), or null.
    TSetupColumn* FindColumn(const QString& FieldName) const;
    int IndexOf(const TSetupColumn* Column) const;
    void Move(int From, int To);
    void Clear() { items_.clear(); }
    void Assign(const TSetupColumns& Other);

private:
    std::vector<std::unique_ptr<TSetupColumn>> items_;
};

// "Setup columns": visible columns on the right in their order, hidden ones on the left.
class TdlgColumnsSetup : public TMultiSelPosForm
{
    Q_OBJECT
public:
    static constexpr int OptCaption = 1, OptWidth = 2, OptAlignment = 4, OptColors = 8;

    explicit TdlgColumnsSetup(QWidget* Owner = nullptr);

    QPushButton* btProperties;
    QPushButton* btDefault;
    TSetupColumns ColumnList;
    TSetupColumns DefaultList;
    // Makes the properties dialog (with the defaults when there are any).
    std::function<std::unique_ptr<TColumnPropsForm>(QWidget* Owner, const TColumnDefaults* Defaults)>
        PropsFormClass;

    void SetOptions(int Options) { options_ = Options; }
    int Options() const { return options_; }
    // Shows the dialog; true after OK, with ColumnList in the chosen order and visibility.
    bool Execute();
    void FillLists();
    void btPropertiesClick();
    void btDefaultClick();
    void RemoveSelected() override;
    void RemoveAll() override;
    void btOkClick() override;
    // Applies the lists to ColumnList (the step after OK).
    void TakeLists();
    void Prepare();

private:
    TSetupColumn* ColumnOf(QListWidgetItem* Item) const;
    void UpdatePropertiesButton();
    int options_ = OptCaption | OptWidth | OptAlignment | OptColors;
};

} // namespace kastelo
