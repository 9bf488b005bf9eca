/*
 * Turns a delta packet into a list of changes and replays them on a dataset. TDeltaReader folds
 * the packet's rows into insert, delete and modify entries whose old and new values are looked up
 * by field name. ApplyDelta resolves the key and target columns first, then finds the row of a
 * deletion or modification by its old key values and edits the model through its ordinary Append,
 * Edit, Delete and Post calls. Logging is switched on for the run, because the change log is what
 * the rollback works from when a step throws.
 */
#include "platform/db/ApplyDelta.h"

#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{
// OldValue and NewValue return references, so the null they give for a missing side must outlive
// the call.
const TDbValue kNull;

TDataPacket ReadVariantPacket(const Variant& V)
{
    const auto b = VarArrayBytes(V);
    return TDataPacket::Read(b.data(), b.size());
}
} // namespace

TDeltaReader::TDeltaReader(const TDataPacket& Delta)
{
    Load(Delta);
}

TDeltaReader::TDeltaReader(const Variant& Delta)
{
    if (Delta.IsNull() || Delta.IsEmpty()) return;
    Load(ReadVariantPacket(Delta));
}

// Unmodified and unused rows give no entry, so Count() can be less than the number of rows. The
// dsDetUpd flag is masked out before a status is compared. The rows original, modified, new give
// two entries: a modification from the first two and an insert.
void TDeltaReader::Load(const TDataPacket& Delta)
{
    fields_ = Delta.Fields;
    const std::vector<TPacketRow>& rows = Delta.Rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint8_t st = rows[i].Status & static_cast<uint8_t>(~packet::dsDetUpd);
        switch (st) {
        case packet::dsRecNew:
            changes_.push_back({TUpdateKind::ukInsert, {}, rows[i].Values});
            break;
        case packet::dsRecDeleted:
            changes_.push_back({TUpdateKind::ukDelete, rows[i].Values, {}});
            break;
        case packet::dsRecOrg:
            if (i + 1 >= rows.size() ||
                (rows[i + 1].Status & static_cast<uint8_t>(~packet::dsDetUpd)) != packet::dsRecModified)
                throw EDataPacketError("Delta is inconsistent: an original row without its modified row.");
            changes_.push_back({TUpdateKind::ukModify, rows[i].Values, rows[i + 1].Values});
            // Skips the modified row just consumed; met by itself it would fall into the default
            // case and throw.
            ++i;
            break;
        case packet::dsRecUnmodified:
        case packet::dsRecUnused:
            break;
        default:
            throw EDataPacketError("Delta is inconsistent: a row of status " +
                                   std::to_string(rows[i].Status) + ".");
        }
    }
}

int TDeltaReader::FieldIndex(std::string_view Name) const
{
    for (size_t i = 0; i < fields_.size(); ++i)
        if (SameText(fields_[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

size_t TDeltaReader::Col(std::string_view Field) const
{
    const int i = FieldIndex(Field);
    if (i < 0) throw EDatabaseError("Field '" + std::string(Field) + "' not found.");
    return static_cast<size_t>(i);
}

const TDbValue& TDeltaReader::OldValue(int Change, std::string_view Field) const
{
    const TEntry& e = At(Change);
    const size_t c = Col(Field);
    // Col has run by now, so an unknown field name throws for an insert too instead of passing as
    // null.
    return e.Old.empty() ? kNull : e.Old[c];
}

const TDbValue& TDeltaReader::NewValue(int Change, std::string_view Field) const
{
    const TEntry& e = At(Change);
    const size_t c = Col(Field);
    if (e.New.empty()) return kNull;
    if (e.New[c].IsNotChanged()) return e.Old[c];
    return e.New[c];
}

bool TDeltaReader::FieldChanged(int Change, std::string_view Field) const
{
    const TEntry& e = At(Change);
    const size_t c = Col(Field);
    switch (e.Kind) {
    case TUpdateKind::ukInsert:
        return !e.New[c].IsNull();
    case TUpdateKind::ukDelete:
        return false;
    case TUpdateKind::ukModify:
        return !e.New[c].IsNotChanged();
    }
    return false;
}

int ApplyDelta(TClientDataSet& Model, const TDataPacket& Delta, std::string_view KeyFields)
{
    if (!Model.Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset.");
    const TDeltaReader reader(Delta);
    // Key columns of the delta, in the order of KeyFields.
    std::vector<std::string> keys;
    {
        size_t start = 0;
        while (start <= KeyFields.size()) {
            size_t e = KeyFields.find(';', start);
            if (e == std::string_view::npos) e = KeyFields.size();
            // Names are not trimmed. "ID;LINE" gives "ID" (from 0 to 2) and "LINE" (from 3 to 7);
            // the empty piece after a closing semicolon is skipped.
            if (e > start) keys.emplace_back(KeyFields.substr(start, e - start));
            start = e + 1;
        }
    }
    if (keys.empty()) throw EDatabaseError("ApplyDelta needs key fields.");
    for (const auto& k : keys) {
        if (reader.FieldIndex(k) < 0) throw EDatabaseError("Delta has no key field '" + k + "'.");
        // Called for its exception alone: a key the model lacks must fail before anything is
        // changed.
        Model.FieldByName(k);
    }
    // Model fields that each delta column writes.
    std::vector<TField*> targets;
    for (int i = 0; i < reader.FieldCount(); ++i)
        targets.push_back(Model.FindField(reader.Field(i).Name));

    Model.CheckBrowseMode();
    // Rows are found among all rows, whatever the model's filter shows.
    const bool wasFiltered = Model.Filtered();
    Model.SetFiltered(false);
    const bool wasLogging = Model.LogChanges();
    const int startCount = Model.ChangeCount();
    // The rollback below works from the change log, so logging is on during the run even for a
    // model that normally has it off.
    Model.SetLogChanges(true);
    Model.DisableControls();
    auto locate = [&](int change) {
        std::vector<TDbValue> values;
        for (const auto& k : keys)
            values.push_back(reader.OldValue(change, k));
        std::string names;
        for (const auto& k : keys)
            names += (names.empty() ? "" : ";") + k;
        // Option 0 asks for an exact, case-sensitive match, so the row must still hold the old key
        // values.
        if (!Model.Locate(names, values, 0)) throw EDatabaseError(std::string(kRecordChangedMessage));
    };
    int applied = 0;
    try {
        for (int c = 0; c < reader.Count(); ++c) {
            switch (reader.UpdateKind(c)) {
            case TUpdateKind::ukInsert:
                Model.Append();
                for (int i = 0; i < reader.FieldCount(); ++i)
                    if (targets[static_cast<size_t>(i)])
                        targets[static_cast<size_t>(i)]->SetValue(reader.NewValue(c, reader.Field(i).Name));
                Model.Post();
                break;
            case TUpdateKind::ukDelete:
                locate(c);
                Model.Delete();
                break;
            case TUpdateKind::ukModify:
                locate(c);
                Model.Edit();
                // Fields marked as not changed are left alone, so a value that was meanwhile
                // stored in another column of the row survives.
                for (int i = 0; i < reader.FieldCount(); ++i)
                    if (targets[static_cast<size_t>(i)] && reader.FieldChanged(c, reader.Field(i).Name))
                        targets[static_cast<size_t>(i)]->SetValue(reader.NewValue(c, reader.Field(i).Name));
                Model.Post();
                break;
            }
            ++applied;
        }
    } catch (...) {
        // An unfinished edit is dropped first, since UndoLastChange would post it if it had been
        // modified.
        if (Model.State() != TDataSetState::dsBrowse) Model.Cancel();
        while (Model.ChangeCount() > startCount && Model.UndoLastChange(false)) {
        }
        Model.SetLogChanges(wasLogging);
        Model.SetFiltered(wasFiltered);
        Model.EnableControls();
        throw;
    }
    if (!wasLogging) Model.MergeChangeLog();
    Model.SetLogChanges(wasLogging);
    Model.SetFiltered(wasFiltered);
    Model.EnableControls();
    return applied;
}

int ApplyDelta(TClientDataSet& Model, const Variant& Delta, std::string_view KeyFields)
{
    // Returns before the checks of the model and its keys, so a Null delta is accepted even by a
    // closed dataset.
    if (Delta.IsNull() || Delta.IsEmpty()) return 0;
    return ApplyDelta(Model, ReadVariantPacket(Delta), KeyFields);
}

} // namespace kastelo
