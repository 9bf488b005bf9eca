#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"

namespace kastelo
{

enum class TUpdateKind { ukModify, ukInsert, ukDelete };

// Walks the changes of a delta packet: one entry per insert, modification or deletion, with the
// old values (original row; none for an insert) and the new values (none for a deletion).
class TDeltaReader
{
public:
    explicit TDeltaReader(const TDataPacket& Delta);
    explicit TDeltaReader(const Variant& Delta); // a byte array; Null gives no changes

    int Count() const { return static_cast<int>(changes_.size()); }
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    const TPacketField& Field(int I) const { return fields_.at(static_cast<size_t>(I)); }
    int FieldIndex(std::string_view Name) const; // -1 when absent
    TUpdateKind UpdateKind(int Change) const { return At(Change).Kind; }
    // Null for an insert's old values and for a deletion's new values.
    const TDbValue& OldValue(int Change, std::string_view Field) const;
    // A modification's field that kept its value gives the old value.
    const TDbValue& NewValue(int Change, std::string_view Field) const;
    bool FieldChanged(int Change, std::string_view Field) const;

private:
    struct TEntry {
        TUpdateKind Kind;
        std::vector<TDbValue> Old, New; // New may hold NotChanged
    };
    void Load(const TDataPacket& Delta);
    const TEntry& At(int I) const { return changes_.at(static_cast<size_t>(I)); }
    size_t Col(std::string_view Field) const;

    std::vector<TPacketField> fields_;
    std::vector<TEntry> changes_;
};

// Applies the changes of a client's delta to a model dataset (the server side of the "Apply..."
// methods): inserts append a row; modifications and deletions find their row by KeyFields
// (";"-separated) with the old values. Fields are matched by name; delta fields the model lacks
// are ignored. All or nothing: on an error every change made so far is undone and the error
// raised ("Record not found or changed by another user." for a row that is not there). When the
// model does not log changes, the applied rows become its base data; otherwise they stay in its
// change log. Returns the number of changes applied.
int ApplyDelta(TClientDataSet& Model, const TDataPacket& Delta, std::string_view KeyFields);
int ApplyDelta(TClientDataSet& Model, const Variant& Delta, std::string_view KeyFields);

// Message of a delta row whose record is missing in the model.
inline constexpr std::string_view kRecordChangedMessage = "Record not found or changed by another user.";

} // namespace kastelo
