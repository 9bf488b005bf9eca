// Data grid benchmarks over 100,000 records, each against a baseline of the same run:
//   open grid      / load of the dataset it shows
//   full repaint of a 1920 x 1080 grid (median and worst of 200 page-downs; goals < 8 ms, < 16 ms)
//                  / painting the same cell texts straight into an image
//   scroll to the last record / one full repaint
//   sort by a text column / std::sort of the same strings (goal <= 2)
//   memory added by the grid / memory of the dataset (goal < 5 %)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/grid/DBDataGrid.h"
#include "platform/db/Collation.h"
#include "tests/client/grid/GridDemo.h"

namespace
{

using namespace kastelo;
constexpr int kRows = 100000;

// Built on the first call and then shared, so the datasets and the std::sort baseline work on the
// same records.
const TDataPacket& Packet()
{
    static const TDataPacket p = test::MakeDemoPacket(kRows);
    return p;
}

// Bytes currently allocated from glibc's arenas. Freed blocks do not count, and blocks that malloc
// maps separately are reported in another field of the structure.
size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

// A shown 1920 x 1080 grid over its own dataset.
struct Setup {
    std::unique_ptr<QWidget> form;
    std::unique_ptr<TClientDataSet> ds;
    // Stays null when attach is false, so that BM_OpenGrid can create the grid inside its timed
    // loop. The form is its parent.
    TDBDataGrid* grid = nullptr;
    explicit Setup(bool attach = true)
    {
        ds = std::make_unique<TClientDataSet>();
        ds->LoadPacket(Packet());
        form = std::make_unique<QWidget>();
        form->resize(1920, 1080);
        if (attach) Attach();
    }
    void Attach()
    {
        grid = new TDBDataGrid(form.get());
        grid->setGeometry(0, 0, 1920, 1080);
        grid->SetOptions(grid->Options() | DG(dgIndicator) | DG(dgMultiSelect));
        grid->SetDataSet(ds.get());
        form->show();
        grid->setFocus();
        // Handles the events queued by showing the form now, so they do not fall into the first
        // timed iteration.
        QCoreApplication::processEvents();
    }
    // The grid must go before the dataset it shows. Members are destroyed in reverse order, so
    // without this body ds would be freed first, while the form still held a living grid pointing
    // at it. Deleting the grid also removes it from its parent, so the form does not delete it
    // again, and a null grid is harmless.
    ~Setup()
    {
        delete grid;
        form.reset();
    }
};

void BM_LoadDataSet(benchmark::State& state)
{
    for (auto _ : state) {
        TClientDataSet ds;
        ds.LoadPacket(Packet());
        benchmark::DoNotOptimize(ds.RecordCount());
    }
}
BENCHMARK(BM_LoadDataSet)->Unit(benchmark::kMillisecond);

void BM_OpenGrid(benchmark::State& state)
{
    // Loads the dataset only; creating the grid is what the loop measures.
    Setup s(false);
    for (auto _ : state) {
        s.grid = new TDBDataGrid(s.form.get());
        s.grid->setGeometry(0, 0, 1920, 1080);
        s.grid->SetDataSet(s.ds.get());
        s.form->show();
        s.grid->viewport()->repaint();
        // Tearing down the grid is not part of opening it, so it is left out of the time. The
        // pointer is cleared because Setup's destructor deletes whatever it holds, and the index
        // name is reset so that the next grid meets the dataset without one.
        state.PauseTiming();
        delete s.grid;
        s.grid = nullptr;
        s.ds->SetIndexName("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenGrid)->Unit(benchmark::kMillisecond);

void BM_PaintTextBaseline(benchmark::State& state)
{
    // The texts of one screen of the grid, drawn with a plain painter.
    Setup s;
    std::vector<QString> texts;
    const int rows = s.grid->VisibleDataRows() + 1, cols = s.grid->Columns().Count();
    // Collects the texts before the timed loop, row by row, so that the baseline measures drawing
    // without field access or conversion to QString. The scope object has to live through the
    // inner loop, since the fields are read while it is open.
    for (int r = 0; r < rows; ++r) {
        TClientDataSet::TRowScope scope(*s.ds, r);
        for (int c = 0; c < cols; ++c)
            texts.push_back(QString::fromStdString(s.ds->Fields(c).DisplayText()));
    }
    QImage img(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    const int rh = s.grid->DefaultRowHeight();
    for (auto _ : state) {
        QPainter p(&img);
        p.setFont(s.grid->font());
        p.fillRect(img.rect(), Qt::white);
        // Restarts for every frame and must follow the order in which texts was filled. With 6
        // columns, row 1 column 2 is entry 8, drawn at x = 300.
        size_t i = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                p.drawText(QRect(c * 150, r * rh, 150, rh), Qt::AlignLeft | Qt::AlignVCenter, texts[i++]);
    }
}
BENCHMARK(BM_PaintTextBaseline)->Unit(benchmark::kMillisecond);

void BM_RepaintFull(benchmark::State& state)
{
    Setup s;
    // repaint() paints before it returns, whereas update() would only queue a paint event that the
    // loop might never reach or might merge with others.
    for (auto _ : state)
        s.grid->viewport()->repaint();
}
BENCHMARK(BM_RepaintFull)->Unit(benchmark::kMillisecond);

void BM_ScrollToLast(benchmark::State& state)
{
    Setup s;
    for (auto _ : state) {
        // Going back to the first record and painting it is untimed, so every timed pass covers
        // the whole way from the first record to the last.
        state.PauseTiming();
        s.ds->First();
        s.grid->viewport()->repaint();
        state.ResumeTiming();
        QTest::keyClick(s.grid, Qt::Key_End, Qt::ControlModifier);
        s.grid->viewport()->repaint();
    }
}
BENCHMARK(BM_ScrollToLast)->Unit(benchmark::kMillisecond);

void BM_StdSortStrings(benchmark::State& state)
{
    std::vector<std::string> base;
    for (const auto& r : Packet().Rows)
        base.emplace_back(r.Values[1].Text());
    // Each iteration sorts a fresh copy, because sorting in place would hand the next one input
    // already in order. The copying is included in the time.
    for (auto _ : state) {
        std::vector<std::string> v = base;
        std::sort(v.begin(), v.end(),
                  [](const std::string& a, const std::string& b) { return CollateText(a, b, true) < 0; });
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_StdSortStrings)->Unit(benchmark::kMillisecond);

// A title click on the text column, with the grid's automatic completion (state.range(0) = 5) or
// without it (0).
void BM_SortByTitleClick(benchmark::State& state)
{
    Setup s;
    s.grid->SetMaxSortedFields(static_cast<int>(state.range(0)));
    // Computed once, before the loop, as the click position is the same for every iteration.
    const QPoint title = s.grid->CellRect(2, 0).center(); // record_title, after the indicator
    for (auto _ : state) {
        // Sorting back by record_id is untimed and gives every click the same starting order, so
        // each one has a real sort to do.
        state.PauseTiming();
        s.grid->SetSortedFields("record_id");
        state.ResumeTiming();
        QTest::mouseClick(s.grid->viewport(), Qt::LeftButton, Qt::NoModifier, title);
    }
    // A click that missed the title would otherwise look like a very fast sort. Only the final
    // state is checked, after the last iteration.
    if (s.grid->SortedFields() != "record_title") state.SkipWithError("the click did not sort");
}
BENCHMARK(BM_SortByTitleClick)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> Times; // ms
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Only plain iteration runs are kept, which leaves out aggregates such as mean and median.
        // Names include arguments, as in "BM_SortByTitleClick/5", and the values are in ms because
        // every benchmark here is registered with that unit.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) Times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

struct FrameStats {
    double median = 0, worst = 0;
};

// 200 page-downs, each painted at once.
FrameStats PageDownFrames()
{
    Setup s;
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(s.grid, Qt::Key_PageDown);
        // The clock starts after the key click, so a frame's figure covers the repaint alone and
        // not the handling of the key.
        const auto t0 = std::chrono::steady_clock::now();
        s.grid->viewport()->repaint();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 200 sorted samples the median is element 100, the upper of the two middle ones, and the
    // last element is the slowest frame.
    return {ms[ms.size() / 2], ms.back()};
}

struct MemoryStats {
    size_t dataset = 0, grid = 0;
};

MemoryStats Memory()
{
    MemoryStats m;
    malloc_trim(0);
    // main calls PageDownFrames first, which has already built the shared packet. It is therefore
    // part of this starting value and is not charged to the dataset.
    const size_t before = HeapInUse();
    auto ds = std::make_unique<TClientDataSet>();
    ds->LoadPacket(Packet());
    const size_t loaded = HeapInUse();
    m.dataset = loaded - before;
    {
        QWidget form;
        form.resize(1920, 1080);
        auto* grid = new TDBDataGrid(&form);
        grid->setGeometry(0, 0, 1920, 1080);
        grid->SetOptions(grid->Options() | DG(dgIndicator));
        grid->SetDataSet(ds.get());
        form.show();
        // Pages through 50 screens and then jumps to the end, so that memory the grid takes on
        // while scrolling and painting is counted as well as that of its creation.
        for (int i = 0; i < 50; ++i) {
            QTest::keyClick(grid, Qt::Key_PageDown);
            grid->viewport()->repaint();
        }
        QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
        grid->viewport()->repaint();
        const size_t shown = HeapInUse();
        // The sizes are unsigned, so a heap that shrank would wrap to a huge number; it is
        // reported as 0 instead.
        m.grid = shown > loaded ? shown - loaded : 0;
        delete grid;
    }
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks the platform plug-in when constructed. A value
    // set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Returns 0 for a benchmark that did not run. The checks below test only the divisor, so a
    // ratio whose numerator was filtered out prints as 0.
    auto t = [&](const char* n) {
        auto it = reporter.Times.find(n);
        return it == reporter.Times.end() ? 0.0 : it->second;
    };
    std::printf("\n%d records\n", kRows);
    if (t("BM_LoadDataSet") > 0)
        std::printf("open grid / load dataset          = %.3f x (%.2f ms / %.2f ms)\n",
                    t("BM_OpenGrid") / t("BM_LoadDataSet"), t("BM_OpenGrid"), t("BM_LoadDataSet"));
    if (t("BM_PaintTextBaseline") > 0)
        std::printf("full repaint / plain text paint    = %.2f x (%.2f ms / %.2f ms)\n",
                    t("BM_RepaintFull") / t("BM_PaintTextBaseline"), t("BM_RepaintFull"),
                    t("BM_PaintTextBaseline"));
    if (t("BM_RepaintFull") > 0)
        std::printf("scroll to last / full repaint      = %.2f x (%.2f ms)\n",
                    t("BM_ScrollToLast") / t("BM_RepaintFull"), t("BM_ScrollToLast"));
    if (t("BM_StdSortStrings") > 0) {
        std::printf("sort by title, title only / std::sort     = %.2f x (goal <= 2)\n",
                    t("BM_SortByTitleClick/0") / t("BM_StdSortStrings"));
        std::printf("sort by title, with completion / std::sort = %.2f x\n",
                    t("BM_SortByTitleClick/5") / t("BM_StdSortStrings"));
    }
    // This and the memory measurement run outside the benchmark library, so a benchmark filter
    // does not skip them.
    const FrameStats f = PageDownFrames();
    std::printf(
        "1920x1080 repaint over 200 page-downs: median %.2f ms (goal < 8), worst %.2f ms (goal < 16)\n",
        f.median, f.worst);
    const MemoryStats m = Memory();
    std::printf("memory: dataset %.1f MB, added by the grid %.1f kB = %.2f %% (goal < 5 %%)\n",
                m.dataset / 1e6, m.grid / 1e3,
                100.0 * static_cast<double>(m.grid) / static_cast<double>(m.dataset));
    benchmark::Shutdown();
    return 0;
}
