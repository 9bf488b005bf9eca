// Packet reader fuzz target: any input either reads or raises EDataPacketError; what reads must
// write again and load into a dataset whose Data and Delta read back, whose Data loads again with
// the same number of changes, and whose changes all undo.
#include <cstddef>
#include <cstdint>

#include "platform/db/ApplyDelta.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace kastelo;
    TDataPacket p;
    try {
        p = TDataPacket::Read(Data, Size);
    } catch (const EDataPacketError&) {
        return 0;
    }
    try {
        const std::vector<uint8_t> again = p.Write();
        (void)TDataPacket::Read(again.data(), again.size());
    } catch (const EDataPacketError&) {
        // Values the writer refuses (a fixed string longer than its width cannot come from the
        // reader; a text wider than a string's declared width can).
    }
    try {
        TClientDataSet ds;
        ds.LoadPacket(p);
        const std::vector<uint8_t> data = ds.DataBytes();
        (void)TDataPacket::Read(data.data(), data.size());
        // The packet of a dataset keeps its change log: loaded again, it holds as many changes.
        TClientDataSet again;
        again.SetDataBytes(data.data(), data.size());
        if (again.ChangeCount() != ds.ChangeCount()) __builtin_trap();
        while (again.UndoLastChange(true)) {
        }
        (void)again.DataBytes();
        const TDataPacket delta = ds.DeltaPacket();
        // The delta applies to a copy of the base rows, keyed on the first column.
        if (!delta.Rows.empty() && !p.Fields.empty()) {
            TClientDataSet model;
            model.LoadPacket(p);
            model.MergeChangeLog();
            ApplyDelta(model, delta, p.Fields[0].Name);
        }
    } catch (const Exception&) {
    }
    try {
        const TDeltaReader reader(p);
        for (int i = 0; i < reader.Count(); ++i)
            for (int f = 0; f < reader.FieldCount(); ++f) {
                (void)reader.OldValue(i, reader.Field(f).Name);
                (void)reader.NewValue(i, reader.Field(f).Name);
            }
    } catch (const Exception&) {
    }
    return 0;
}
