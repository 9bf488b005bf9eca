#pragma once

namespace kastelo::peer
{

class TPeerModel;

// Control method for tests, on the model's field definitions:
//   "Peer.Model.AddField" [db, fields folder ("" = the database's own), name, data type, options]
//   appends a field definition to the first section of that fields folder (a section "General"
//   is made when it has none) and returns the new field id.
void AddFieldControlMethods(TPeerModel& Model);

} // namespace kastelo::peer
