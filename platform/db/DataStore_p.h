#pragma once
// Shared record storage of a client dataset and its cloned cursors.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

struct TDbRecord {
    uint64_t Id = 0; // index in the pool
    int64_t Seq = 0; // position in load order (ascending, with gaps)
    std::vector<TDbValue> Values;
    std::unique_ptr<std::vector<TDbValue>> Original; // values before the logged changes
    TUpdateStatus Status = TUpdateStatus::usUnmodified;
    bool Live = true; // part of the rows (not deleted, not gone)
};

struct TChange {
    uint64_t Id;
    TUpdateStatus Kind; // usInserted, usModified, usDeleted
    TUpdateStatus PrevStatus;
    std::vector<TDbValue> Before; // values before a modification
};

struct TDataStore {
    std::vector<TFieldDef> Defs; // one per slot: packet fields, then internal calculated fields
    size_t DataSlots = 0;
    std::deque<TDbRecord> Pool;
    std::vector<TDbRecord*> Natural; // live records by Seq
    std::vector<TChange> Log;
    std::vector<TPacketProperty> Props;
    bool LogChanges = true;
    uint64_t Generation = 0; // unique per load; part of every bookmark
    uint64_t Stamp = 0;      // bumped on every change of rows or values
    std::vector<TClientDataSet*> Cursors;

    static constexpr int64_t kSeqGap = 1024;

    TDbRecord& NewRecord()
    {
        Pool.emplace_back();
        TDbRecord& r = Pool.back();
        r.Id = Pool.size() - 1;
        return r;
    }
    TDbRecord* ById(uint64_t Id) { return Id < Pool.size() ? &Pool[Id] : nullptr; }
    size_t NaturalIndex(const TDbRecord* R) const; // position in Natural, or Natural.size()
    void InsertNatural(TDbRecord* R, size_t Pos);  // gives R a Seq for that position
    void RestoreNatural(TDbRecord* R);             // back at its old Seq
    void RemoveNatural(TDbRecord* R);
};

} // namespace kastelo
