#pragma once
// A demonstration window for tests, screenshots and benchmarks: a data grid over generated
// records with an image column.
#include <QWidget>
#include <cstdint>
#include <memory>

#include "client/grid/DBDataGrid.h"
#include "platform/db/ClientDataSet.h"
#include "platform/vcl/ImageList.h"

namespace kastelo::test
{

// Fields: record_id integer, record_title string(60), user_name string(20), time_created
// datetime, image_index smallint, notes memo. Titles are "Record <n> <word>" in a shuffled order.
TDataPacket MakeDemoPacket(int Rows, uint32_t Seed = 7);
void MakeDemoRecords(TClientDataSet& DataSet, int Rows, uint32_t Seed = 7);
// Four 16 x 16 icons in distinct colours.
vcl::TImageList* MakeDemoImages(QObject* Owner);

class TGridDemoWindow : public QWidget
{
public:
    explicit TGridDemoWindow(int Rows, QWidget* Parent = nullptr);
    ~TGridDemoWindow() override;
    TClientDataSet& DataSet() { return *dataSet_; }
    TDBDataGrid& Grid() { return *grid_; }
    vcl::TImageList& Images() { return *images_; }

private:
    std::unique_ptr<TClientDataSet> dataSet_;
    TDBDataGrid* grid_;
    vcl::TImageList* images_;
};

} // namespace kastelo::test
