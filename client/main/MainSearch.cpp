// The main window's quick-search box and its search results panel.
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/ServerInfo.h"
#include "client/forms/RefreshTimer.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FlashControl.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "client/main/SearchFrame.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ImageList.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QDockWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QSplitter>
#include <QStringListModel>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

// Carries a quick search from typed text to a located object: the box's text becomes a request,
// the server's reply fills the results tree, and a chosen result is looked up in the folders and
// records. The box's read-only flag marks its idle state, where the text is the grey prompt and
// not a query. edQuickSearchChange derives QuickSearchButtonImage from that flag and the text, and
// the button and the hint timer take their mode from it. CreateSearchPanel has to run first, since
// it builds the widgets and the timer that the other methods use.
constexpr const char* IdleText = "Quick search...";
constexpr const char* HintText = "Press Enter to start search";
constexpr const char* CancelSearchHint = "Cancel search";
constexpr const char* AdvancedSearchHint = "Advanced search";
constexpr const char* SearchResultsCaption = "Search results";
constexpr const char* RecordsFoundText = "Records found: %d";
constexpr const char* NoRecordsFoundText = "No records found.";
constexpr const char* CannotLocateText = "The requested object cannot be located.";
constexpr int HintMaxWidth = 500;
constexpr int HintGap = 8;

// Focus and keys of the quick-search box and the results tree, handed to the window.
class TSearchEvents : public QObject
{
public:
    // The window is both owner and back reference: eventFilter gets the form from parent() and
    // keeps no pointer of its own.
    explicit TSearchEvents(TMainForm& Form) : QObject(&Form) {}

    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        // Nothing once the window is being destroyed (its children go last).
        auto* form = qobject_cast<TMainForm*>(parent());
        // The cast goes by the parent's current dynamic type, which is no longer TMainForm once
        // that destructor has finished, so late events of the children end here.
        if (!form) return false;
        if (Watched == form->edQuickSearch) {
            if (Event->type() == QEvent::FocusIn) form->edQuickSearchEnter();
            if (Event->type() == QEvent::FocusOut) form->edQuickSearchExit();
            if (Event->type() == QEvent::KeyPress) {
                auto* k = static_cast<QKeyEvent*>(Event);
                // The keypad flag is masked out, so Enter on the numeric keypad counts as
                // unmodified and starts a search too.
                const auto mods =
                    k->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
                if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
                    form->StartQuickSearch();
                    return true;
                }
                // Up and Down drop the list of earlier searches.
                QCompleter* c = form->edQuickSearch->completer();
                // With the list already open the arrows pass through and move within it. The
                // read-only test keeps the idle prompt from being used as a completion prefix.
                if ((k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) && mods == Qt::NoModifier && c &&
                    !c->popup()->isVisible() && !form->edQuickSearch->isReadOnly()) {
                    c->setCompletionPrefix(form->edQuickSearch->text());
                    c->complete();
                    return true;
                }
            }
        } else if (Watched == form->frmSearchResults->tvResults && Event->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(Event);
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                form->LocateSearchResult();
                return true;
            }
        }
        return false;
    }
};

} // namespace

// Needs tbMain and tbSearchResults to exist already. Builds the box and the results frame, wires
// their events, and finishes by putting the box into its idle state.
void TMainForm::CreateSearchPanel()
{
    // Beside the main tool bar, not in it: a narrow window or a long Undo caption then pushes
    // commands into the overflow, never the box.
    QWidget* dockTop = tbMain->parentWidget();
    tbSearch = new QToolBar(dockTop);
    tbSearch->setObjectName("tbSearch");
    tbSearch->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    edQuickSearch = new QLineEdit(tbSearch);
    edQuickSearch->setObjectName("edQuickSearch");
    edQuickSearch->setMinimumWidth(ScaleByDPI(180));
    edQuickSearchButton = edQuickSearch->addAction(QIcon(), QLineEdit::TrailingPosition);
    edQuickSearchButton->setObjectName("edQuickSearchButton");
    auto* completer = new QCompleter(new QStringListModel(edQuickSearch), edQuickSearch);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    edQuickSearch->setCompleter(completer);
    tbSearch->addWidget(edQuickSearch);
    // If the tool bar's parent has no horizontal layout, the box falls back to being an item of
    // the main tool bar.
    if (auto* row = qobject_cast<QHBoxLayout*>(dockTop ? dockTop->layout() : nullptr))
        row->addWidget(tbSearch, 0);
    else
        tbMain->addWidget(tbSearch);

    QuickSearchTimer = std::make_unique<TRefreshTimer>();
    QuickSearchTimer->SetInterval(QuickSearchInterval);
    QuickSearchTimer->OnTimer = [this] { QuickSearchTimerTimer(); };

    // The frame goes into the main window's dockable results panel; its own title row (with the
    // close button) serves as the panel's title bar.
    auto* content = new QWidget(tbSearchResults);
    auto* pl = new QVBoxLayout(content);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    auto* title = new QWidget(tbSearchResults);
    auto* tl = new QHBoxLayout(title);
    tl->setContentsMargins(4, 2, 2, 2);
    txSearchResults = new QLabel(QString::fromUtf8(SearchResultsCaption), title);
    txSearchResults->setObjectName("txSearchResults");
    tl->addWidget(txSearchResults, 1);
    auto* close = new QToolButton(title);
    close->setObjectName("btCloseSearchResults");
    close->setAutoRaise(true);
    close->setText(QStringLiteral("\u00D7"));
    tl->addWidget(close);
    tbSearchResults->setTitleBarWidget(title);
    frmSearchResults = new TfrmSearch(content);
    frmSearchResults->setObjectName("frmSearchResults");
    frmSearchResults->Images = dm_.Images().ImagesDB;
    pl->addWidget(frmSearchResults, 1);
    tbSearchResults->setWidget(content);
    tbSearchResults->setMinimumHeight(ScaleByDPI(50));

    auto* events = new TSearchEvents(*this);
    // Installed only after the timer and the results frame exist, because the filter and the
    // handlers it calls use both.
    edQuickSearch->installEventFilter(events);
    frmSearchResults->tvResults->installEventFilter(events);
    connect(edQuickSearch, &QLineEdit::textChanged, this, [this] { edQuickSearchChange(); });
    // Errors are shown inside the slot, since an exception must not escape through Qt's signal
    // dispatch.
    connect(edQuickSearchButton, &QAction::triggered, this, [this] {
        try {
            edQuickSearchButtonClick();
        } catch (...) {
            ShowCurrentException();
        }
    });
    connect(close, &QToolButton::clicked, this, [this] { ShowSearchResults(false); });
    connect(frmSearchResults->tvResults, &QTreeWidget::itemDoubleClicked, this,
            [this] { LocateSearchResult(); });
    // While the results have the focus, "Locate object" follows their focused node and acts on it.
    SearchPanelRule = [this] { frmSearchResults->UpdateActions(acLocate, acAuditLog); };
    // UpdateControls hides acLocate unless a results or audit panel is up on the records page, and
    // disables it when no panel rule has set its Tag.
    acLocate->OnExecute = [this](vcl::TAction&) { LocateSearchResult(); };
    edQuickSearchExit();
    edQuickSearchChange();
}

// Replaces the completer's whole list with the stored history. It runs when the box gets the focus
// and after each quick search, so a term just used is offered at once.
void TMainForm::LoadSearchHistory()
{
    QStringList items;
    const TStringList& history = Section().ReadList("SearchHistory");
    for (int i = 0; i < history.Count(); ++i)
        items << QString::fromStdString(history[i]);
    if (auto* model = qobject_cast<QStringListModel*>(edQuickSearch->completer()->model()))
        model->setStringList(items);
}

void TMainForm::edQuickSearchEnter()
{
    if (edQuickSearch->isReadOnly()) {
        // Keeps edQuickSearchChange from running while the prompt is removed, as that is no edit
        // by the user.
        const QSignalBlocker quiet(edQuickSearch);
        edQuickSearch->clear();
        // An empty palette drops the grey text colour set by edQuickSearchExit and lets the
        // inherited colours apply again.
        edQuickSearch->setPalette(QPalette());
        edQuickSearch->setReadOnly(false);
    }
    LoadSearchHistory();
}

void TMainForm::edQuickSearchExit()
{
    // Text of blanks only counts as empty and gives way to the prompt; any other text stays, still
    // editable.
    if (edQuickSearch->text().trimmed().isEmpty()) {
        // Must come before setText below: that call emits textChanged, and without the flag
        // edQuickSearchChange would take the prompt for typed text, offer to cancel it and start
        // the hint timer.
        edQuickSearch->setReadOnly(true);
        QPalette grey = edQuickSearch->palette();
        grey.setColor(QPalette::Text, palette().color(QPalette::Disabled, QPalette::Text));
        edQuickSearch->setPalette(grey);
        edQuickSearch->setText(QString::fromUtf8(IdleText));
    }
    QuickSearchTimer->Stop();
    if (SearchHint) SearchHint->hide();
}

void TMainForm::edQuickSearchChange()
{
    if (SearchHint) SearchHint->hide();
    const bool typed = !edQuickSearch->isReadOnly() && !edQuickSearch->text().isEmpty();
    // More than an icon index: edQuickSearchButtonClick and QuickSearchTimerTimer compare it to
    // choose between advanced search and cancel.
    QuickSearchButtonImage = typed ? CancelSearchImage : QuickSearchImage;
    edQuickSearchButton->setToolTip(QString::fromUtf8(typed ? CancelSearchHint : AdvancedSearchHint));
    vcl::TImageList* images = dm_.Images().Images16;
    edQuickSearchButton->setIcon(images && QuickSearchButtonImage < images->Count()
                                     ? QIcon(images->Image(QuickSearchButtonImage))
                                     : QIcon());
    // Every edit starts the wait afresh, so the hint appears only after a pause in typing.
    // Clearing the text leaves a running timer alone; its tick then finds nothing to show.
    if (typed) QuickSearchTimer->Restart();
}

void TMainForm::QuickSearchTimerTimer()
{
    // Makes the tick a single shot until the next edit restarts the timer.
    QuickSearchTimer->Stop();
    if (!SearchHint) {
        SearchHint = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
        SearchHint->setObjectName("SearchHint");
        SearchHint->setWordWrap(true);
        SearchHint->setMargin(3);
        SearchHint->setAutoFillBackground(true);
        QPalette p = SearchHint->palette();
        p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
        p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
        SearchHint->setPalette(p);
    }
    // The box may have been emptied since the timer was started, and then there is nothing to
    // press Enter for.
    if (QuickSearchButtonImage == QuickSearchImage) {
        SearchHint->hide();
        return;
    }
    SearchHint->setText(QString::fromUtf8(HintText));
    const QRect text = SearchHint->fontMetrics().boundingRect(QRect(0, 0, HintMaxWidth, 0), Qt::TextWordWrap,
                                                              SearchHint->text());
    // Adds the margin on both sides plus 2 pixels: with a margin of 3, text of 160 by 14 gives a
    // label of 168 by 22.
    SearchHint->resize(text.width() + 2 * SearchHint->margin() + 2,
                       text.height() + 2 * SearchHint->margin() + 2);
    QPoint at = edQuickSearch->mapToGlobal(QPoint(0, 0));
    at.ry() -= SearchHint->height() + ScaleByDPI(HintGap);
    SearchHint->move(at);
    SearchHint->show();
}

void TMainForm::edQuickSearchButtonClick()
{
    if (QuickSearchButtonImage == QuickSearchImage) {
        if (OnAdvancedSearch) OnAdvancedSearch();
        return;
    }
    // Focus comes first: ShowSearchResults then finds the box focused and leaves it empty and
    // ready for typing, where it would otherwise bring back the prompt.
    edQuickSearch->setFocus();
    edQuickSearch->clear();
    ShowSearchResults(false);
}

void TMainForm::StartQuickSearch()
{
    QuickSearchTimer->Stop();
    if (SearchHint) SearchHint->hide();
    if (edQuickSearch->isReadOnly() || edQuickSearch->text().isEmpty()) return;
    // Departure from the plain concatenation: a pasted line break would add or override request
    // lines (another database, "Alarmed=1"...), so it is sent as a space.
    std::string request;
    AddRequestLine(request, "Text", edQuickSearch->text().toStdString());
    AddRequestLine(request, "IgnoreCase", "1");
    AddRequestLine(request, "DbId", GetCurrentDbId());
    AddRequestLine(request, "FolderId", GetCurrentFolderId());
    AddRequestLine(request, "Recursive", "1");
    try {
        RunSearch(request);
    } catch (...) {
        ShowCurrentException();
    }
    // Runs after a failure as well, because RunSearch records the text before it calls the server.
    LoadSearchHistory();
}

// Takes the search text from the request and not from the box, so the history follows whatever
// request is passed. Errors of the server call go to the caller.
void TMainForm::RunSearch(const std::string& Request)
{
    TStringList lines;
    lines.SetText(Request);
    const std::string text = lines.Values("Text");
    if (!Trim(text).empty()) {
        TStringList& history = Section().ReadList("SearchHistory");
        // Runs backwards because Delete shifts the later entries down. Case is ignored: with
        // "Bank", "mail", "BANK" stored, a search for "bank" leaves "bank", "mail".
        for (int i = history.Count() - 1; i >= 0; --i)
            if (SameText(history[i], text)) history.Delete(i);
        history.Insert(0, text);
    }
    TBusyCursor busy;
    txSearchResults->setText(QString::fromUtf8(SearchResultsCaption));
    int count = 0;
    {
        // The results are the first element of the reply array; a reply that is no array, or an
        // empty one, is loaded as an empty Variant.
        const Variant reply = ActiveClient().CallWithParam("FindRecords", Variant(Request));
        const Variant data =
            reply.IsArray() && VarArrayHighBound(reply, 1) >= 0 ? reply.GetElementAt(0) : Variant();
        frmSearchResults->LoadResults(data, *frmRecords, &ActiveClient());
        count = frmSearchResults->Count;
    }
    FoundText = Format(RecordsFoundText, {count});
    // Ended before the message box below, which would otherwise open under the busy cursor.
    busy.End();
    if (count == 0) {
        // With the tree left empty by the load, this does not clear the box, so the user can
        // correct the query and try again.
        ShowSearchResults(false);
        ResetWaitCursor();
        MsgBox(NoRecordsFoundText, MB_ICONINFORMATION);
        return;
    }
    ShowSearchResults(true);
    frmSearchResults->tvResults->setFocus();
    // Opening the panel can change the height of the folder tree, so the current folder is brought
    // back into view.
    if (QTreeWidgetItem* n = frmFolders->tvFolders->currentItem()) frmFolders->tvFolders->scrollToItem(n);
}

void TMainForm::ShowSearchResults(bool Show)
{
    if (Show) {
        ShowDockedPanel(tbSearchResults);
        return;
    }
    const bool had = tbSearchResults->isVisible();
    // Called while the panel is still shown, before hiding takes it out of the layout.
    KeepDockedSize(tbSearchResults);
    tbSearchResults->hide();
    if (!had && frmSearchResults->tvResults->topLevelItemCount() == 0) return;
    // Closing the results ends the quick search that showed them.
    if (!edQuickSearch->isReadOnly() && frmSearchResults->tvResults->topLevelItemCount() > 0) {
        edQuickSearch->clear();
        // A box without the focus gets no FocusOut event to restore its prompt, so the exit
        // handler is called directly.
        if (!edQuickSearch->hasFocus()) edQuickSearchExit();
    }
    // Comes last, since the tests above use the tree's item count to tell whether there were
    // results to close.
    frmSearchResults->Clear();
}

void TMainForm::LocateSearchResult()
{
    TSearchRecordInfo info;
    frmSearchResults->GetSelectedRecord(info);
    // An empty DbId means that no locatable result is selected.
    if (info.DbId.empty()) return;
    bool found = false;
    try {
        // Errors are handled here because the key filter and the double-click slot call this
        // method without a handler of their own.
        found = LocateObject(info.DbId, info.FolderId, info.RecordId);
    } catch (...) {
        ShowCurrentException();
        return;
    }
    if (!found) {
        ResetWaitCursor();
        MsgBox(CannotLocateText, MB_ICONWARNING);
        return;
    }
    // An empty RecordId or "-" stands for a result without a record, so the folder tree flashes;
    // any other value flashes the records grid. The cast gives both branches a common pointer
    // type.
    FlashControl(!info.RecordId.empty() && info.RecordId != "-" ? static_cast<QWidget*>(frmRecords->gRecords)
                                                                : frmFolders->tvFolders);
}

} // namespace kastelo
