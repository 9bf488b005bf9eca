// The main window's record commands and data transfer.
#include "client/main/Main.h"

namespace kastelo
{

void TMainForm::CreateRecordCommands() {}

void TMainForm::acDeleteRecordsExecute() {}

void TMainForm::acPropertiesRecordsExecute() {}

} // namespace kastelo
