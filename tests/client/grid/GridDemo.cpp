/*
 * Generates sample records and icons and shows them in a window with a data grid. A row count and
 * a seed produce a data packet, which is loaded into a client dataset; the window then lays five
 * columns over its six fields. A cell callback turns the image_index number into an index into the
 * image list. The window owns the dataset, so its destructor has to remove the grid first.
 */
#include "tests/client/grid/GridDemo.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kastelo::test
{

namespace
{
TPacketField F(const char* n, TFieldType t, int size = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    return f;
}
} // namespace

// Rows must be zero or more, because the casts to size_t would turn a negative count into a huge
// size.
TDataPacket MakeDemoPacket(int Rows, uint32_t Seed)
{
    static const char* words[] = {"alpha", "bravo",    "charlie", "delta",   "echo", "foxtrot",
                                  "golf",  "hotel",    "india",   "juliett", "kilo", "lima",
                                  "mike",  "november", "oscar",   "papa"};
    static const char* users[] = {"anna", "bert", "carl", "dora", "emil", "frida"};
    std::mt19937 rng(Seed);
    std::vector<int> order(static_cast<size_t>(Rows));
    for (int i = 0; i < Rows; ++i)
        order[static_cast<size_t>(i)] = i;
    // Shuffled numbers keep the titles out of record_id order, so sorting by title really moves
    // rows.
    std::shuffle(order.begin(), order.end(), rng);
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftInteger),    F("record_title", TFieldType::ftString, 60),
                F("user_name", TFieldType::ftString, 20), F("time_created", TFieldType::ftDateTime),
                F("image_index", TFieldType::ftSmallint), F("notes", TFieldType::ftMemo)};
    p.Rows.resize(static_cast<size_t>(Rows));
    for (int i = 0; i < Rows; ++i) {
        const int n = order[static_cast<size_t>(i)];
        auto& r = p.Rows[static_cast<size_t>(i)];
        // The values follow the order of p.Fields. A braced list is evaluated left to right, so
        // the four rng() draws of a row come in a fixed order; adding or moving one changes the
        // records a seed gives. The dates run from 46000 to about 47030.9 (99999 / 97 is 1030.9),
        // and only rows 0, 5, 10 and so on get a note.
        r.Values = {TDbValue::FromInt(i + 1),
                    TDbValue::FromText("Record " + std::to_string(n) + " " + words[rng() % 16]),
                    TDbValue::FromText(users[rng() % 6]),
                    TDbValue::FromFloat(46000.0 + (rng() % 100000) / 97.0),
                    TDbValue::FromInt(static_cast<int>(rng() % 4)),
                    i % 5 ? TDbValue() : TDbValue::FromText("note " + std::to_string(i))};
    }
    return p;
}

void MakeDemoRecords(TClientDataSet& DataSet, int Rows, uint32_t Seed)
{
    DataSet.LoadPacket(MakeDemoPacket(Rows, Seed));
}

vcl::TImageList* MakeDemoImages(QObject* Owner)
{
    auto* list = new vcl::TImageList(Owner, 16, 16);
    const QColor colors[] = {QColor(200, 40, 40), QColor(40, 160, 60), QColor(40, 80, 200),
                             QColor(220, 170, 20)};
    for (int i = 0; i < 4; ++i) {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(colors[i]);
        p.setPen(colors[i].darker(150));
        if (i % 2)
            p.drawEllipse(QRect(2, 2, 12, 12));
        else
            p.drawRoundedRect(QRect(2, 2, 12, 12), 3, 3);
        list->Add(pm);
    }
    return list;
}

TGridDemoWindow::TGridDemoWindow(int Rows, QWidget* Parent)
    : QWidget(Parent), dataSet_(std::make_unique<TClientDataSet>())
{
    setObjectName("frmGridDemo");
    setWindowTitle("Records");
    images_ = MakeDemoImages(this);
    MakeDemoRecords(*dataSet_, Rows);
    dataSet_->FieldByName("record_title").SetDisplayLabel("Title");
    dataSet_->FieldByName("user_name").SetDisplayLabel("Author");
    dataSet_->FieldByName("time_created").SetDisplayLabel("Created");
    dataSet_->FieldByName("record_id").SetDisplayLabel("Id");
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(4, 4, 4, 4);
    grid_ = new TDBDataGrid(this);
    grid_->setObjectName("dgRecords");
    lay->addWidget(grid_);
    grid_->SetOptions(grid_->Options() | DG(dgMultiSelect) | DG(dgIndicator) | DG(dgColMoving));
    grid_->SetImages(images_);
    auto& cols = grid_->Columns();
    cols.BeginUpdate();
    auto add = [&](const char* field, int width) {
        TDBDataGridColumn& c = cols.Add();
        c.SetFieldName(field);
        if (width > 0) c.SetWidth(width);
        return &c;
    };
    TDBDataGridColumn* icon = add("image_index", 24);
    icon->Title().SetCaption("");
    add("record_title", 220);
    add("user_name", 90);
    add("time_created", 150);
    add("record_id", 70);
    cols.EndUpdate();
    // The icon column shows the record's image instead of its number.
    grid_->SetCellAttributes = [](TDBDataGrid&, int, int, TDBDataGridColumn* c, TCanvas&, TGridDrawState,
                                  TCellAttribs& a) {
        // MakeDemoPacket stores 0 to 3 here, matching the four images MakeDemoImages adds. A null
        // value gives -1, and the text is cleared so that the number is not drawn.
        if (c && c->FieldName() == "image_index" && c->Field()) {
            a.ImageIndex = c->Field()->IsNull() ? -1 : c->Field()->AsInteger();
            a.Text.clear();
        }
    };
    grid_->SetDataSet(dataSet_.get());
}

// The grid is also a child widget, but QWidget deletes its children in its own destructor, which
// runs after dataSet_ is gone. Deleting the grid here also takes it off the child list, so it is
// not deleted twice.
TGridDemoWindow::~TGridDemoWindow()
{
    // The grid goes before the dataset it shows.
    delete grid_;
}

} // namespace kastelo::test
