#pragma once
// The audit log viewer's print commands through the report layer: the print dialog (printer or
// PDF file, with "Print values of protected fields"), the preview, and what the viewer needs from
// the program (the two-list choice of its filter, the display of field values).
#include "client/main/PrintForms.h"
#include "exchange/report/AuditLogReport.h"

class QCheckBox;

namespace kastelo
{

class TAuditLogForm;

class TAuditLogPrintParamsForm : public TPrintParamsForm
{
    Q_OBJECT
public:
    explicit TAuditLogPrintParamsForm(QWidget* Owner = nullptr);
    QCheckBox* cbShowProtected;
};

// The entries of the viewer in tree order with their details, fetched 50 entries at a time.
// ToFile keeps longer values (64000 characters instead of 1000).
TAuditLogReportData CollectAuditLogReport(TAuditLogForm& Log, bool ShowProtected, bool ToFile);
// 1 print (the dialog first), 2 preview.
void PrintAuditLog(TAuditLogForm& Log, int Mode, QWidget* Owner);
// Hooks the program's parts into a viewer: the two-list choice of the filter, the value texts of
// fields and files, and printing.
void ConnectAuditLog(TAuditLogForm& Log, QWidget* Owner);

} // namespace kastelo
