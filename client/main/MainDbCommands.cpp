// The main window's database and folder commands.
#include "client/main/Main.h"

namespace kastelo
{

void TMainForm::CreateDatabaseCommands() {}

void TMainForm::acDeleteTreeExecute() {}

void TMainForm::acPropertiesTreeExecute() {}

} // namespace kastelo
