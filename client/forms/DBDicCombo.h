#pragma once
#include <QComboBox>
#include <string>

#include "client/forms/FieldLink.h"
#include "platform/rtl/Exception.h"

namespace kastelo
{

inline constexpr const char* kUnableToInsertLine = "Unable to insert a line";

// A combo box that shows texts and stores the integer each item stands for in its field.
class TDBDicCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit TDBDicCombo(QWidget* parent = nullptr);
    ~TDBDicCombo() override;

    void SetFieldLink(IFieldLink* link);
    IFieldLink* FieldLink() const { return link_; }
    // Adds an item standing for Value; raises "Unable to insert a line" when the list is full.
    void AddObject(const QString& text, int value);
    void InsertObject(int index, const QString& text, int value);
    // Clears the items and keeps the shown text.
    void ClearItems();

    void DataChange();
    void UpdateData();
    void CommitEdit();
    int BeepCount() const { return beeps_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showPopup() override;
    void hidePopup() override;

private:
    void UserChanged();
    IFieldLink* link_ = nullptr;
    bool dropped_ = false;
    bool showing_ = false;
    int beeps_ = 0;
};

} // namespace kastelo
