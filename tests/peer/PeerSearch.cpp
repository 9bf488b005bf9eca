#include "tests/peer/PeerSearch.h"

#include <functional>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

std::map<std::string, std::string> ParseSearchRequest(const std::string& Request)
{
    std::map<std::string, std::string> lines;
    size_t from = 0;
    while (from < Request.size()) {
        size_t end = Request.find("\r\n", from);
        if (end == std::string::npos) end = Request.size();
        const std::string line = Request.substr(from, end - from);
        const auto eq = line.find('=');
        if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
        from = end + 2;
    }
    return lines;
}

namespace
{

bool Matches(const std::string& Value, const std::string& Text, bool IgnoreCase, bool Exact)
{
    const std::string v = IgnoreCase ? UpperCase(Value) : Value;
    const std::string t = IgnoreCase ? UpperCase(Text) : Text;
    return Exact ? v == t : v.find(t) != std::string::npos;
}

Variant FindRecords(TPeerModel& model, TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 1, "FindRecords");
    const std::string user = model.UserOf(c);
    auto request = ParseSearchRequest(ParamStr(p, 0));
    const std::string db = request["DbId"];
    const std::string text = request.count("Text") ? request["Text"] : std::string();
    const bool ignoreCase = request["IgnoreCase"] == "1";
    const bool exact = request["ExactMatch"] == "1";
    const bool recursive = request["Recursive"] == "1";
    const std::string top = request["FolderId"];
    std::lock_guard<std::recursive_mutex> guard(model.Lock());
    model.Require(user, db, urAccess, "");

    // The folders searched, parents before their children.
    std::vector<TPeerFolderInfo> folders;
    const auto all = model.Folders().FoldersOf(db);
    std::function<bool(const std::string&)> below = [&](const std::string& id) {
        if (id == top) return true;
        for (const auto& f : all)
            if (f.Id == id) return recursive && !f.ParentId.empty() && below(f.ParentId);
        return false;
    };
    if (!top.empty() && !model.Folders().Folder(db, top))
        throw EPeerError(TPeerFolders::UnknownFolderMessage);
    for (const auto& f : all)
        if (top.empty() ? (recursive || f.ParentId.empty()) : below(f.Id)) folders.push_back(f);

    // Matching rows grouped by fields structure, in folder order.
    std::vector<std::string> order;
    std::map<std::string, std::unique_ptr<TClientDataSet>> groups;
    for (const auto& f : folders) {
        if (!model.HasRight(user, db, urObjectAccess, f.Id)) continue;
        const Variant packet = model.Records().GetRecords(
            c, {Variant(db), Variant(f.Id), Variant(int32_t(0)), Variant::Null(), Variant::Null()});
        TClientDataSet rows;
        rows.SetData(packet);
        std::vector<std::string> columns = {"record_title"};
        for (const auto& field : model.Records().FieldsOf(db, f.FieldsFolderId))
            if ((field.Options & 0x0F) == 0 && (field.Options & 0x100) == 0)
                columns.push_back("f_" + field.Id);
        rows.SetLogChanges(true);
        rows.First();
        while (!rows.Eof()) {
            bool hit = text.empty();
            for (const auto& col : columns) {
                const TField* field = rows.FindField(col);
                if (!hit && field && Matches(field->AsString(), text, ignoreCase, exact)) hit = true;
            }
            if (hit)
                rows.Next();
            else
                rows.Delete();
        }
        if (rows.RecordCount() == 0) continue;
        rows.MergeChangeLog();
        auto& group = groups[f.FieldsFolderId];
        if (!group) {
            group = std::make_unique<TClientDataSet>();
            group->SetData(rows.RowsData());
            order.push_back(f.FieldsFolderId);
        } else {
            group->AppendData(rows.RowsData());
        }
    }
    auto blocks = TPeerModel::MakeView({{"records", TFieldType::ftBlob}});
    for (const auto& key : order) {
        blocks->Append();
        blocks->FieldByName("records").SetAsVariant(groups[key]->RowsData());
        blocks->Post();
    }
    return ngVarArray({blocks->RowsData()});
}

} // namespace

void AddSearchMethods(TPeerModel& model)
{
    model.Server().AddMethod("FindRecords", [&model](TPeerConnection& c, const std::vector<Variant>& p) {
        return FindRecords(model, c, p);
    });
}

} // namespace kastelo::peer
