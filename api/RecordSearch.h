#pragma once
// Record search on a folder or database, and the list of its results.
#include <memory>
#include <string>
#include <vector>

#include "api/Records.h"

namespace kastelo::api
{

class TRecordSearch : public TMyAutoObject
{
public:
    // Made by newSearch of a folder or database.
    explicit TRecordSearch(TFolder* Folder);

    // The request text of FindRecords: "name=value" lines, each ended by CR LF.
    std::string RequestText() const;
    TComPtr<TDataList> Execute();

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TDatabase> searchDatabase_;
    std::string searchFolderId_;
    std::string searchText_;
    bool ignoreCase_ = true;
    bool exactMatch_ = false;
    bool recursive_ = true;
};

class TSearchResultsList : public TDataList
{
public:
    // Reply: element 0 a packet with a "records" column of records packets.
    TSearchResultsList(TDatabase* Database, const Variant& Reply);
    TComPtr<TIdItem> GetItem(const std::string& Id) override;
    int RecordListCount() const { return static_cast<int>(recordLists_.size()); }

protected:
    void LoadData(TClientDataSet& Data) override;

private:
    std::vector<TComPtr<TRecordListEx>> recordLists_;
    std::unique_ptr<TClientDataSet> resultData_;
};

} // namespace kastelo::api
