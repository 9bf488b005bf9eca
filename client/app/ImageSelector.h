#pragma once
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "platform/ole/Variant.h"

namespace kastelo
{

namespace vcl
{
class TImageList;
}
class TDMImages;

inline constexpr const char* kSelectImageHint = "Select image";

// A grid of images to pick one from (the drop-down part of the image picker).
class TImagePalette : public QWidget
{
    Q_OBJECT
public:
    explicit TImagePalette(QWidget* Parent = nullptr);

    vcl::TImageList* Images = nullptr;
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    void SetGrid(int Columns, int Rows);
    int SelectedColumn() const { return selCol_; }
    int SelectedRow() const { return selRow_; }
    void SetSelected(int Column, int Row);
    // Where cell (Row, Column) is drawn.
    QRect CellRect(int Row, int Column) const;
    QSize sizeHint() const override;

    // A click on a cell that holds an image.
    std::function<void(int Row, int Column)> OnCellClick;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;

private:
    int CellSize() const;
    int columns_ = 10;
    int rows_ = 5;
    int selCol_ = 0;
    int selRow_ = 0;
};

// A flat drop-down button that shows a record or folder image and lets the user pick another
// from the data module's picker.
class TImageSelector : public QToolButton
{
    Q_OBJECT
public:
    // Images: the data module's record images (nullptr: those of the running data module).
    explicit TImageSelector(QWidget* Owner, TDMImages* Images = nullptr);

    Variant SelectedId; // the chosen image id; Null for the default image
    int DefaultIndex = 0;

    // Shows the image at Index of the record images.
    void ShowImage(int Index);
    int ShownIndex() const { return shown_; }
    // After the user picked an image.
    std::function<void(TImageSelector&)> OnSelect;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    TDMImages& images_;
    int shown_ = -1;
};

} // namespace kastelo
