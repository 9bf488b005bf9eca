/*
 * Lets a test add a field definition to a database over the connection, without a check of the
 * caller's rights. The new field joins the section of the first field already there, or a section
 * made for it, and both steps run under the model's lock.
 */
#include "tests/peer/PeerFieldControl.h"

#include "core/rpc/ngVariantStream.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

void AddFieldControlMethods(TPeerModel& Model)
{
    Model.Server().AddMethod("Peer.Model.AddField",
                             [&Model](TPeerConnection&, const std::vector<Variant>& p) {
                                 NeedParams(p, 5, "Peer.Model.AddField");
                                 const std::string db = ParamStr(p, 0), folder = ParamStr(p, 1);
                                 std::lock_guard<std::recursive_mutex> guard(Model.Lock());
                                 Model.Folders().RequireDatabase(db);
                                 TPeerRecords& records = Model.Records();
                                 TPeerFieldInfo field;
                                 const auto existing = records.FieldsOf(db, folder);
                                 // The section is found through the fields, so the first field
                                 // added to a folder makes the section and later ones share it.
                                 if (existing.empty()) {
                                     field.SectionId = TPeerModel::NewId();
                                     records.AddSection(db, folder, field.SectionId, "General");
                                 } else {
                                     field.SectionId = existing.front().SectionId;
                                 }
                                 // The id is made here and returned, as the test has no other
                                 // value from this call by which to name the field.
                                 field.Id = TPeerModel::NewId();
                                 field.Name = ParamStr(p, 2);
                                 field.DataType = ngVarToInt(p[3]);
                                 field.Options = ngVarToInt(p[4]);
                                 records.AddField(db, folder, field);
                                 return Variant(field.Id);
                             });
}

} // namespace kastelo::peer
