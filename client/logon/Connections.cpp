/*
 * Shows the server's connections in a grid and can disconnect the selected one. RefreshConnections
 * replaces the dataset's content with the server's answer and puts the cursor back near its old
 * place, and ActionListUpdate then matches the command to the new content. The column layout is
 * read in FormCreate, once the constructor has added the columns, and written in the destructor.
 * Both use the same settings section and flags.
 */
#include "client/logon/Connections.h"

#include "client/grid/DBDataGrid.h"
#include "client/grid/GridLayout.h"
#include "core/session/SekvarClient.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"

#include <QAction>
#include <QMenu>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

// Keeps the grid from repainting while the list reloads.
class TControlsDisabled
{
public:
    explicit TControlsDisabled(TClientDataSet& Ds) : ds_(Ds) { ds_.DisableControls(); }
    // Runs on an exception too, so a failed reload does not leave the grid cut off from its
    // dataset.
    ~TControlsDisabled() { ds_.EnableControls(); }

private:
    TClientDataSet& ds_;
};

} // namespace

TConnectionsForm::TConnectionsForm(TSekvarClient& Client, TSettingsSection& Section, QWidget* parent)
    : vcl::TForm(parent), cdsConnections(std::make_unique<TClientDataSet>()), client_(Client),
      section_(Section)
{
    setObjectName("ConnectionsForm");
    SetBorderStyle(vcl::TBorderStyle::bsNone);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    gConnections = new TDBDataGrid(this);
    gConnections->setObjectName("gConnections");
    gConnections->SetDataSet(cdsConnections.get());
    auto& cols = gConnections->Columns();
    cols.BeginUpdate();
    const std::pair<const char*, const char*> columns[] = {
        {"user_name", "User name"},    {"host", "Host"}, {"ip", "IP address"}, {"client", "Client"},
        {"conn_time", "Connect time"},
    };
    for (const auto& [field, caption] : columns) {
        auto& c = cols.Add();
        c.SetFieldName(field);
        c.Title().SetCaption(tr(caption));
    }
    cols.EndUpdate();
    layout->addWidget(gConnections);
    acDisconnect = new QAction(tr("Disconnect"), this);
    acDisconnect->setObjectName("acDisconnect");
    pmConnections = new QMenu(this);
    pmConnections->setObjectName("pmConnections");
    pmConnections->addAction(acDisconnect);
    gConnections->setContextMenuPolicy(Qt::CustomContextMenu);
    // The action is brought up to date just before the menu opens, so an empty or closed list
    // shows it disabled.
    connect(gConnections, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        ActionListUpdate();
        pmConnections->popup(gConnections->mapToGlobal(at));
    });
    // Errors are shown here because an exception must not travel out through Qt's signal handling.
    connect(acDisconnect, &QAction::triggered, this, [this] {
        try {
            acDisconnectExecute();
        } catch (const std::exception&) {
            ShowCurrentException();
        }
    });
    ActionListUpdate();
}

TConnectionsForm::~TConnectionsForm()
{
    // The grid is a child widget, deleted only later by the base class, so it can still be read
    // here. An exception leaving a destructor would end the program, hence the empty handler.
    try {
        SaveGridLayout(*gConnections, section_, LayoutFlags);
    } catch (...) {
    }
}

void TConnectionsForm::FormCreate()
{
    // The flags 133 are 1 + 4 + 128, without glCreateColumns, so stored entries for other fields
    // add no columns.
    LoadGridLayout(*gConnections, section_, LayoutFlags);
}

void TConnectionsForm::ActionListUpdate()
{
    acDisconnect->setEnabled(cdsConnections->Active() && !cdsConnections->IsEmpty());
}

void TConnectionsForm::RefreshConnections()
{
    TBusyCursor busy;
    try {
        TClientDataSet& ds = *cdsConnections;
        // Stays null when no row was selected, and the search after the reload is then skipped.
        Variant id;
        int row = 0;
        if (ds.Active() && !ds.IsEmpty()) {
            id = ds.FieldByName("connection_id").AsVariant();
            row = ds.RecNo();
        }
        {
            TControlsDisabled quiet(ds);
            ds.SetData(client_.CallNoParams("GetConnections"));
            // If row 5 of 5 has gone, 5 exceeds the 4 that remain and the last row is taken; if
            // row 2 has gone, the cursor goes to the present row 2.
            if (!ds.IsEmpty() && !(id.IsNull() || id.IsEmpty()) && !ds.Locate("connection_id", id)) {
                if (row > ds.RecordCount())
                    ds.Last();
                else if (row > 0)
                    ds.SetRecNo(row);
            }
        }
    } catch (...) {
        busy.End();
        // A failed call may have changed the dataset's state, so the command is updated here as
        // well; OnRefreshed is not called.
        ActionListUpdate();
        throw;
    }
    busy.End();
    ActionListUpdate();
    if (OnRefreshed) OnRefreshed();
}

void TConnectionsForm::refreshList()
{
    try {
        RefreshConnections();
    } catch (const std::exception&) {
        ShowCurrentException();
    }
}

void TConnectionsForm::acDisconnectExecute()
{
    if (!cdsConnections->Active() || cdsConnections->IsEmpty()) return;
    // The affirmative answer alone disconnects: Escape or No leaves the connection.
    if (MsgBox(ConfirmDisconnectMessage, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
    const int32_t id = cdsConnections->FieldByName("connection_id").AsInteger();
    // Created after the question, so the user answers with the normal cursor. The list itself is
    // not changed here; the row stays until the next refresh.
    TBusyCursor busy;
    client_.CallWithParam("DisconnectClient", Variant(id));
}

} // namespace kastelo
