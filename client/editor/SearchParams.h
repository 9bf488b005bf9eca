/*
 * Declares the search dialog, whose public controls are both its input and its result: a caller
 * may preset them before showing it and reads them after OK.
 */
#pragma once
#include "platform/vcl/Form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace kastelo
{

inline constexpr const char* kNoSearchText = "No search text has been specified.";

// "Find": the text, its options and where to search.
class TSearchParamsForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TSearchParamsForm(QWidget* Owner = nullptr);

    QComboBox* edSearchText;
    QCheckBox* cbIgnoreCase;
    QCheckBox* cbExactMatch;
    QLabel* txObjectType;
    QComboBox* cbObjectType;
    QRadioButton* rbCurFolderOnly;
    QRadioButton* rbSubFolders;
    QRadioButton* rbAllDatabases;
    QPushButton* btOk;
    QPushButton* btCancel;

    // Closes the dialog only when the text is not empty; a single space passes.
    void btOkClick();
};

} // namespace kastelo
