/*
 * Walks from a folder up its parent links under the model's lock, then writes the chain as rows
 * behind a row for the database itself.
 */
#include "tests/peer/PeerFolderPaths.h"

#include "core/session/UserRights.h"
#include "tests/peer/PeerFolders.h"

namespace kastelo::peer
{

void AddFolderPathMethods(TPeerModel& model)
{
    // The handler keeps a reference to model, so the model must outlive the server's calls.
    model.Server().AddMethod("GetFolderPathEx", [&model](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetFolderPathEx");
        const std::string user = model.UserOf(c);
        const std::string db = ParamStr(p, 0);
        std::lock_guard<std::recursive_mutex> guard(model.Lock());
        model.Require(user, db, urAccess, "");
        std::vector<TPeerFolderInfo> chain;
        std::string id = ParamStr(p, 1);
        // The walk ends at a folder with an empty parent; the limit of 10000 steps ends it when
        // the links form a loop. An empty folder id skips it, leaving just the database's row.
        for (size_t depth = 0; !id.empty() && depth < 10000; ++depth) {
            const auto f = model.Folders().Folder(db, id);
            if (!f) throw EPeerError(TPeerFolders::UnknownFolderMessage);
            chain.insert(chain.begin(), *f);
            id = f->ParentId;
        }
        auto view = TPeerModel::MakeView(
            {{"folder_id", TFieldType::ftString, 26}, {"folder_name", TFieldType::ftString, 150}});
        view->Append();
        view->FieldByName("folder_id").SetAsString(db);
        view->FieldByName("folder_name").SetAsString(db);
        view->Post();
        for (const auto& f : chain) {
            view->Append();
            view->FieldByName("folder_id").SetAsString(f.Id);
            view->FieldByName("folder_name").SetAsString(f.Name);
            view->Post();
        }
        return view->RowsData();
    });
}

} // namespace kastelo::peer
