#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo::peer
{

class TPeerModel;

// Stored field bindings of web forms: per record the address its form was saved from
// ("ff_data": ff_data_id, db_id, record_id, form_path) and which form field takes which field
// definition ("ff_fields": ff_field_id, ff_data_id, field_id, form_field_id). Methods:
// "GetFormFillRecords" (the records whose bindings match a form), "GetFormFillData",
// "GetFormFillFields", "FormFill" (the values of a record's columns for a fill) and
// "ApplyFormFillData" (the bindings' deltas). Rights are those of the bound record.
class TPeerFormBindings
{
public:
    explicit TPeerFormBindings(TPeerModel& Model);
    ~TPeerFormBindings();
    // The sample's "formfill.txt": database, record label, form path, then form field=field label.
    void LoadSample(const std::string& Folder);
    void AddBinding(const std::string& Db, const std::string& Record, const std::string& FormPath,
                    const std::vector<std::pair<std::string, std::string>>& FormFieldToField);

private:
    void AddMethods();
    Variant GetFormFillRecords(const std::string& User, const std::vector<Variant>& p);
    Variant FormFill(const std::string& User, const std::vector<Variant>& p);
    Variant ApplyFormFillData(const std::string& User, const std::vector<Variant>& p);
    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> data_, fields_;
};

} // namespace kastelo::peer
