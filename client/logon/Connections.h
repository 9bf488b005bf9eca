#pragma once
#include <memory>

#include "platform/vcl/Form.h"

class QAction;
class QMenu;

namespace kastelo
{

class TClientDataSet;
class TDBDataGrid;
class TSekvarClient;
class TSettingsSection;

// The administrators' list of the clients connected to the server, with a command to
// disconnect one. Shown inside the main window (borderless).
class TConnectionsForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* ConfirmDisconnectMessage =
        "Are you sure you want to disconnect the selected connection?";
    // Column widths, column order and the sort.
    static constexpr unsigned LayoutFlags = 133;

    // Section: the main window's settings section, where the grid's layout is kept.
    TConnectionsForm(TSekvarClient& Client, TSettingsSection& Section, QWidget* parent = nullptr);
    ~TConnectionsForm() override; // FormDestroy: the layout is saved

    TDBDataGrid* gConnections;
    std::unique_ptr<TClientDataSet> cdsConnections;
    QAction* acDisconnect;
    QMenu* pmConnections;

    // Reloads the list, keeping the selection on the same connection, else on the same row
    // number, else on the last row.
    void RefreshConnections();
    // The same for the main window's connection events: an error is shown, not raised.
    Q_INVOKABLE void refreshList();
    void acDisconnectExecute();
    void ActionListUpdate();

    // Lets the main window update its status after a refresh.
    std::function<void()> OnRefreshed;

protected:
    void FormCreate() override;

private:
    TSekvarClient& client_;
    TSettingsSection& section_;
};

} // namespace kastelo
