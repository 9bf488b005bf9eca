/*
 * Keeps rows in a store that several cursors can share, and gives each cursor its own filtered and
 * sorted view, position and edit buffer. Created, loaded and cloned stores are opened through
 * OpenStore. Edits fill the buffer, which Post writes to the store; with logging on, the old
 * values go to the change log, from which the undo methods and the packet writers work. A change
 * to the rows raises the store's stamp, and EnsureView rebuilds a view whose own stamp differs.
 * Field reads pass through GetSlotValue, which picks a row override, the edit buffer or the
 * current record.
 */
#include "platform/db/ClientDataSet.h"

#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "platform/db/Collation.h"
#include "platform/db/DataSource.h"
#include "platform/db/DataStore_p.h"
#include "platform/db/FilterExpr.h"

namespace kastelo
{

using packet::dsRecDeleted;
using packet::dsRecModified;
using packet::dsRecNew;
using packet::dsRecOrg;
using packet::dsRecUnmodified;

namespace
{
// A store made by CreateDataSet or LoadPacket takes its number from here, and bookmarks carry that
// number. A bookmark of an earlier store is therefore refused, even when the new store has a
// record of the same id. Atomic, so stores made on different threads still get different numbers.
std::atomic<uint64_t> gGeneration{1};

[[noreturn]] void Fail(const std::string& Msg)
{
    throw EDatabaseError(Msg);
}
} // namespace

// Handed out by reference where there is no record or no column, so it has to live as long as the
// program.
const TDbValue TClientDataSet::nullValue_{};

// ---- store ---------------------------------------------------------------------------------

size_t TDataStore::NaturalIndex(const TDbRecord* R) const
{
    // Natural is kept in ascending Seq, which allows a binary search. When R is not at the place
    // found, the result is Natural.size(), and RemoveNatural then erases nothing.
    auto it = std::lower_bound(Natural.begin(), Natural.end(), R->Seq,
                               [](const TDbRecord* a, int64_t s) { return a->Seq < s; });
    if (it != Natural.end() && *it == R) return static_cast<size_t>(it - Natural.begin());
    return Natural.size();
}

// Inserts R at index Pos by giving it a Seq between its neighbours, so the other records keep
// theirs. Between 10 and 16 it gets 10 + 6 / 2 = 13; between 10 and 11 there is no number left,
// and the records are renumbered first. At the end it gets the last Seq plus one gap.
void TDataStore::InsertNatural(TDbRecord* R, size_t Pos)
{
    // At the front, lo is set two gaps below the first record, so the midpoint falls one gap
    // before it. Seq can become negative this way.
    const int64_t lo =
        Pos == 0 ? (Natural.empty() ? 0 : Natural.front()->Seq - 2 * kSeqGap) : Natural[Pos - 1]->Seq;
    if (Pos == Natural.size()) {
        R->Seq = Natural.empty() ? 0 : Natural.back()->Seq + kSeqGap;
    } else {
        const int64_t hi = Natural[Pos]->Seq;
        if (hi - lo < 2) { // no room: renumber everything, deleted rows keep their relative place
            std::vector<TDbRecord*> all;
            // Deleted rows are no longer in Natural but still need a Seq in the same numbering,
            // because RestoreNatural finds their place by it. Hence the walk over Pool instead of
            // Natural.
            for (auto& r : Pool)
                if (r.Live || r.Status == TUpdateStatus::usDeleted) all.push_back(&r);
            std::sort(all.begin(), all.end(),
                      [](const TDbRecord* a, const TDbRecord* b) { return a->Seq < b->Seq; });
            int64_t s = 0;
            for (TDbRecord* r : all) {
                r->Seq = s;
                s += kSeqGap;
            }
            // Neighbours are now at least one gap apart, so the second call finds room between
            // them.
            InsertNatural(R, Pos);
            return;
        }
        R->Seq = lo + (hi - lo) / 2;
    }
    Natural.insert(Natural.begin() + static_cast<std::ptrdiff_t>(Pos), R);
    R->Live = true;
}

// The record still has the Seq it had when it was removed, so it comes back between its old
// neighbours even when other rows were added or removed in the meantime.
void TDataStore::RestoreNatural(TDbRecord* R)
{
    auto it = std::lower_bound(Natural.begin(), Natural.end(), R->Seq,
                               [](const TDbRecord* a, int64_t s) { return a->Seq < s; });
    Natural.insert(it, R);
    R->Live = true;
}

// The record leaves the order but stays in Pool with its values and Seq. The change log and
// bookmarks refer to records by id, and an undone deletion needs the contents again.
void TDataStore::RemoveNatural(TDbRecord* R)
{
    const size_t i = NaturalIndex(R);
    if (i < Natural.size()) Natural.erase(Natural.begin() + static_cast<std::ptrdiff_t>(i));
    R->Live = false;
}

// ---- index definitions ---------------------------------------------------------------------

TIndexDef& TIndexDefs::Add(std::string_view Name, std::string_view Fields, unsigned Options)
{
    // Names that SameText holds equal count as the same index, here as in the later look-ups.
    if (IndexOf(Name) >= 0) Fail("Index '" + std::string(Name) + "' already exists.");
    items_.push_back(TIndexDef{std::string(Name), std::string(Fields), Options, {}, {}, 0});
    return items_.back();
}

int TIndexDefs::IndexOf(std::string_view Name) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

TIndexDef* TIndexDefs::Find(std::string_view Name)
{
    TIndexDef* d = FindIndex(Name);
    if (!d) Fail("Index '" + std::string(Name) + "' not found.");
    return d;
}

// ---- life ----------------------------------------------------------------------------------

TClientDataSet::TClientDataSet() = default;

// One counter serves all datasets, so a stamp stands for one state of one dataset's field list and
// is not handed out a second time, not even to another dataset.
uint64_t TClientDataSet::NewFieldListStamp()
{
    static std::atomic<uint64_t> next{1};
    return next++;
}

TClientDataSet::~TClientDataSet()
{
    // Tells Close to leave out AfterClose. Both close handlers are cleared as well, so they are
    // not run on an object that is going away.
    destroying_ = true;
    try {
        if (Active()) {
            BeforeClose = nullptr;
            AfterClose = nullptr;
            // Close sends events that can throw. An exception must not leave a destructor, as that
            // would end the program, so it is swallowed here.
            Close();
        }
    } catch (...) {
    }
    // The loop runs over a copy, so that RemoveDataSource may change sources_ while the sources
    // are being detached.
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->SetDataSet(nullptr);
    for (auto& f : fields_)
        f->AttachTo(nullptr);
}

void TClientDataSet::CheckActive() const
{
    if (!Active()) Fail("Cannot perform this operation on a closed dataset.");
}
void TClientDataSet::CheckInactive() const
{
    if (Active()) Fail("Cannot perform this operation on an open dataset.");
}
void TClientDataSet::CheckBrowse() const
{
    CheckActive();
    if (state_ != TDataSetState::dsBrowse) Fail("Dataset not in browse mode.");
}

void TClientDataSet::SetState(TDataSetState S)
{
    // An unchanged state sends no event. Code that sets state_ directly has to send deUpdateState
    // itself once the dataset is consistent.
    if (state_ == S) return;
    state_ = S;
    DataEvent(TDataEvent::deUpdateState);
}

// ---- fields --------------------------------------------------------------------------------

TField& TClientDataSet::AddField(std::unique_ptr<TField> Field)
{
    // Slots are given to fields in BindFields during opening, so a field added to an open dataset
    // would have no column.
    CheckInactive();
    if (!Field) Fail("No field given.");
    if (Field->FieldName().empty()) Fail("Field name missing.");
    if (FindField(Field->FieldName())) Fail("Duplicate field name '" + Field->FieldName() + "'.");
    if (defaultFields_) FreeDefaultFields();
    Field->AttachTo(this);
    fields_.push_back(std::move(Field));
    fieldListStamp_ = NewFieldListStamp();
    return *fields_.back();
}

void TClientDataSet::RemoveField(TField& Field)
{
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].get() == &Field) {
            // CheckInactive throws here, because the dataset is open: a field that is not a plain
            // data field can be removed only while the dataset is closed.
            if (Active() && Field.FieldKind() != TFieldKind::fkData) CheckInactive();
            fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
            // The stamp changes with the list, so a holder of field pointers can tell that they
            // may be outdated.
            fieldListStamp_ = NewFieldListStamp();
            DataEvent(TDataEvent::deLayoutChange);
            return;
        }
    Fail("Field does not belong to this dataset.");
}

TField* TClientDataSet::FindField(std::string_view Name) const
{
    for (const auto& f : fields_)
        if (SameText(f->FieldName(), Name)) return f.get();
    return nullptr;
}

TField& TClientDataSet::FieldByName(std::string_view Name) const
{
    TField* f = FindField(Name);
    if (!f) Fail((Name.empty() ? std::string() : "") + "Field '" + std::string(Name) + "' not found.");
    return *f;
}

int TClientDataSet::IndexOfField(const TField& Field) const
{
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].get() == &Field) return static_cast<int>(i);
    return -1;
}

void TClientDataSet::MoveField(TField& Field, int NewIndex)
{
    const int old = IndexOfField(Field);
    if (old < 0) return;
    NewIndex = std::clamp(NewIndex, 0, FieldCount() - 1);
    if (NewIndex == old) return;
    auto p = std::move(fields_[static_cast<size_t>(old)]);
    // NewIndex counts in the list without the moved field. With A, B, C, D and A moved to 2, the
    // erase leaves B, C, D and the insert gives B, C, A, D.
    fields_.erase(fields_.begin() + old);
    fields_.insert(fields_.begin() + NewIndex, std::move(p));
    DataEvent(TDataEvent::deLayoutChange);
}

void TClientDataSet::FreeDefaultFields()
{
    if (defaultFields_) {
        fields_.clear();
        fieldListStamp_ = NewFieldListStamp();
    }
    defaultFields_ = false;
}

int TClientDataSet::SlotOf(std::string_view Name) const
{
    // A closed dataset has no columns, so a look-up gives -1 as for an unknown name. The search
    // also covers the slots that BindFields appended for calculated fields; callers that want data
    // columns alone compare with DataSlots.
    if (!store_) return -1;
    for (size_t i = 0; i < store_->Defs.size(); ++i)
        if (SameText(store_->Defs[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

// Binds the fields to the store's slots: persistent data fields by name (a missing column is an
// error), calculated fields get slots of their own; without persistent fields one field per
// column is made.
void TClientDataSet::BindFields()
{
    TDataStore& st = *store_;
    // Fields made by an earlier opening are made anew, since the columns of this store may differ.
    if (fields_.empty() || defaultFields_) {
        fields_.clear();
        fieldListStamp_ = NewFieldListStamp();
        for (size_t i = 0; i < st.Defs.size(); ++i) {
            const TFieldDef& d = st.Defs[i];
            auto f = CreateField(d.DataType, d.Name, d.Size,
                                 d.InternalCalcField ? TFieldKind::fkInternalCalc : TFieldKind::fkData);
            f->SetRequired(d.Required);
            f->SetReadOnly((d.Attributes & packet::fldAttrREADONLY) != 0);
            f->SetVisible((d.Attributes & packet::fldAttrHIDDEN) == 0);
            f->Bind(this, static_cast<int>(i));
            fields_.push_back(std::move(f));
        }
        defaultFields_ = true;
        return;
    }
    bool grew = false;
    for (auto& f : fields_) {
        int slot = SlotOf(f->FieldName());
        if (f->FieldKind() == TFieldKind::fkData) {
            // A data field must not bind to a column made for a calculated field, so that case is
            // treated like a missing column.
            if (slot < 0 || st.Defs[static_cast<size_t>(slot)].InternalCalcField)
                Fail("Field '" + f->FieldName() + "' not found.");
            const TFieldType actual = st.Defs[static_cast<size_t>(slot)].DataType;
            // Different types are accepted when they belong to one family. An ftString field may
            // sit on an ftWideString column and an ftFloat field on a date column, but an integer
            // field on a text column is refused. Types not named share family 6 and so pass with
            // one another.
            auto family = [](TFieldType t) {
                if (t == TFieldType::ftString || t == TFieldType::ftFixedChar ||
                    t == TFieldType::ftWideString || t == TFieldType::ftGuid)
                    return 1;
                if (t == TFieldType::ftMemo || t == TFieldType::ftWideMemo) return 2;
                if (IsBinaryType(t)) return 3;
                if (IsIntegerType(t)) return 4;
                if (t == TFieldType::ftFloat || IsDateType(t)) return 5;
                return 6;
            };
            if (actual != f->DataType() && family(actual) != family(f->DataType()))
                Fail(std::string("Type mismatch for field '") + f->FieldName() + "', expecting: " +
                     FieldTypeName(f->DataType()) + " actual: " + FieldTypeName(actual) + ".");
        } else if (slot < 0) {
            // A calculated field gets a slot behind the data columns. It goes into the shared
            // store, so another cursor with a calculated field of that name finds it through
            // SlotOf and shares it. DataSlots stays as it is, which keeps these values out of
            // packets.
            TFieldDef d;
            d.Name = f->FieldName();
            d.DataType = f->DataType();
            d.Size = f->Size();
            d.InternalCalcField = true;
            st.Defs.push_back(d);
            slot = static_cast<int>(st.Defs.size() - 1);
            grew = true;
        }
        f->Bind(this, slot);
    }
    // Records made before the slots were added have shorter value vectors. Current and original
    // values are both lengthened, since both are indexed by slot.
    if (grew)
        for (auto& r : st.Pool) {
            r.Values.resize(st.Defs.size());
            if (r.Original) r.Original->resize(st.Defs.size());
        }
}

// ---- opening and loading -------------------------------------------------------------------

void TClientDataSet::OpenStore(std::shared_ptr<TDataStore> Store)
{
    // Takes over a finished store and makes this dataset a cursor on it. The order matters: fields
    // are bound before calculated values are made, and these exist before sorting and filtering,
    // which may use them. The position is set last, on the first visible row.
    if (Active()) Close();
    if (BeforeOpen) BeforeOpen(*this);
    store_ = std::move(Store);
    store_->Cursors.push_back(this);
    try {
        BindFields();
    } catch (...) {
        // The store must not keep a pointer to a cursor that failed to open, since
        // NotifyOtherCursors would call it. The dataset is left closed.
        store_->Cursors.erase(std::remove(store_->Cursors.begin(), store_->Cursors.end(), this),
                              store_->Cursors.end());
        store_.reset();
        throw;
    }
    // The definitions are taken from the data columns alone, so slots added for calculated fields
    // do not become definitions.
    fieldDefs_.Clear();
    for (size_t i = 0; i < store_->DataSlots; ++i)
        fieldDefs_.Items().push_back(store_->Defs[i]);
    // Set without an event, because SetFilter below needs an open dataset in browse mode. The
    // deUpdateState event follows when the view is ready.
    state_ = TDataSetState::dsBrowse;
    CalcAll();
    try {
        BuildSortKeys();
        if (filtered_ && !filterText_.empty()) SetFilter(filterText_);
    } catch (...) {
        // An order kept from an earlier opening may name a column that this store lacks. A failure
        // above does not stop the opening; the order is cleared and the rows show in natural
        // order.
        indexName_.clear();
        indexFieldNames_.clear();
        sortKeys_.clear();
    }
    viewDirty_ = true;
    cur_ = -1;
    EnsureView();
    cur_ = view_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deUpdateState);
    if (AfterOpen) AfterOpen(*this);
}

void TClientDataSet::Open()
{
    if (Active()) return;
    // With definitions or persistent fields at hand, opening creates an empty dataset from them.
    if (!fieldDefs_.Items().empty() || !fields_.empty()) {
        CreateDataSet();
        return;
    }
    Fail("Missing data provider or data packet.");
}

void TClientDataSet::Close()
{
    if (!Active()) return;
    if (BeforeClose) BeforeClose(*this);
    // Values not yet posted are thrown away here, without the events of Cancel. Code that wants to
    // keep them has to post before closing.
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) ClearEditState();
    auto& cs = store_->Cursors;
    // The cursor signs off before it lets go of the store. The store itself lives on while another
    // cursor still holds it.
    cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
    store_.reset();
    view_.clear();
    cur_ = -1;
    bof_ = eof_ = true;
    state_ = TDataSetState::dsInactive;
    DataEvent(TDataEvent::deUpdateState);
    // Fields made at opening are destroyed; persistent ones stay but lose their slot, so reading
    // them gives null until the next opening binds them again.
    if (defaultFields_)
        FreeDefaultFields();
    else
        for (auto& f : fields_)
            f->Bind(this, -1);
    if (!destroying_ && AfterClose) AfterClose(*this);
}

void TClientDataSet::CreateDataSet()
{
    auto st = std::make_shared<TDataStore>();
    st->Generation = gGeneration++;
    size_t calcDefs = 0;
    // Definitions win over persistent fields as the source of the columns. Data columns come first
    // and calculated ones after them, because DataSlots is a mere count: slots below it are data.
    // With persistent fields present, calculated definitions are left out, as BindFields makes
    // those slots itself.
    if (!fieldDefs_.Items().empty()) {
        for (const auto& d : fieldDefs_.Items())
            if (!d.InternalCalcField) st->Defs.push_back(d);
        for (const auto& d : fieldDefs_.Items())
            if (d.InternalCalcField && fields_.empty()) {
                st->Defs.push_back(d);
                ++calcDefs;
            }
    } else {
        for (const auto& f : fields_)
            if (f->FieldKind() == TFieldKind::fkData) {
                TFieldDef d;
                d.Name = f->FieldName();
                d.DataType = f->DataType();
                d.Size = f->Size();
                d.Required = f->Required();
                st->Defs.push_back(d);
            }
    }
    // Covers both an empty list (0 == 0) and one that holds nothing but calculated columns.
    if (st->Defs.size() == calcDefs) Fail("Cannot create a dataset without fields.");
    for (const auto& d : st->Defs) {
        uint16_t t;
        int16_t s;
        PacketTypeOf(d.DataType, d.Size, t, s);
    }
    st->DataSlots = st->Defs.size() - calcDefs;
    OpenStore(std::move(st));
}

void TClientDataSet::LoadPacket(TDataPacket Packet)
{
    // Builds a complete store from the packet and opens it at the very end, so an inconsistent
    // packet throws while the present data is still open and untouched. Rows are read in packet
    // order; changes are collected along the way and brought into log order afterwards.
    auto st = std::make_shared<TDataStore>();
    st->Generation = gGeneration++;
    for (auto& f : Packet.Fields) {
        TFieldDef d;
        d.Name = f.Name;
        d.DataType = f.DataType;
        d.Size = f.Size;
        d.Attributes = f.Attributes;
        d.Required = (f.Attributes & packet::fldAttrREQUIRED) != 0;
        d.Props = std::move(f.Props);
        for (const auto& e : st->Defs)
            if (SameText(e.Name, d.Name)) Fail("Data packet has the field name '" + d.Name + "' twice.");
        st->Defs.push_back(std::move(d));
    }
    st->DataSlots = st->Defs.size();
    // CHANGE_LOG: per row that a logged change made, the change's rank and the previous row.
    const size_t rowCount = Packet.Rows.size();
    // The change log counts rows from 1, so both vectors have one spare place at the front.
    // UINT32_MAX marks a row without an entry.
    std::vector<uint32_t> rank(rowCount + 1, UINT32_MAX), previous(rowCount + 1, 0);
    if (const TPacketProperty* cl = Packet.FindProp(packet::kPropChangeLog)) {
        const std::vector<uint32_t> v = cl->AsUInt32Array();
        // The entries are triples of which the first two numbers are used: the row and the row
        // before it in the record's history. A log starting 3, 2 gives rank[3] = 0 and previous[3]
        // = 2. Row numbers out of range, repeated rows and an incomplete last triple are skipped.
        for (size_t i = 0; i + 2 < v.size(); i += 3)
            if (v[i] >= 1 && v[i] <= rowCount && rank[v[i]] == UINT32_MAX) {
                rank[v[i]] = static_cast<uint32_t>(i / 3);
                previous[v[i]] = v[i + 1];
            }
    }
    // These two properties are not kept: the change log is turned into st->Log below, and both are
    // written anew when a packet is made.
    for (auto& p : Packet.Props)
        if (p.Name != packet::kPropChangeLog && p.Name != packet::kPropDelta)
            st->Props.push_back(std::move(p));
    // The logged changes with the rank of the row each made and their place in their record's
    // chain of versions, which the change log's order must keep.
    struct TLoadedChange {
        uint32_t Rank;
        uint32_t Step;
        TChange Change;
    };
    std::vector<TLoadedChange> changes;
    std::vector<uint32_t> steps; // per record: changes so far
    // Step numbers the changes of one record 0, 1, 2 in row order; the check after the sort relies
    // on it. The index row + 1 turns the row's position into its number in the change log.
    auto logChange = [&](TDbRecord& r, size_t row, TChange c) {
        if (steps.size() <= r.Id) steps.resize(r.Id + 1, 0);
        changes.push_back({rank[row + 1], steps[r.Id]++, std::move(c)});
    };
    st->Natural.reserve(rowCount);
    int64_t seq = 0;
    // Deleted rows get a Seq as well, in packet order, so that undoing their deletion puts them
    // back where they stood.
    auto newRecord = [&](std::vector<TDbValue> values) -> TDbRecord& {
        TDbRecord& r = st->NewRecord();
        r.Seq = seq;
        seq += TDataStore::kSeqGap;
        r.Values = std::move(values);
        return r;
    };
    // Replaces the marks for "not changed" by the values of the version before, so that a record
    // in the store holds complete rows.
    auto withUnchanged = [](std::vector<TDbValue> values, const std::vector<TDbValue>& before) {
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i].IsNotChanged()) values[i] = before[i];
        return values;
    };
    std::unique_ptr<std::vector<TDbValue>> pendingOriginal;
    // The record whose latest version is the row before, while a later row may continue it.
    TDbRecord* chain = nullptr;
    for (size_t k = 0; k < rowCount; ++k) {
        TPacketRow& row = Packet.Rows[k];
        const uint8_t status = row.Status & static_cast<uint8_t>(~packet::dsDetUpd);
        TDbRecord* const last = chain;
        // Cleared for each row and set again only by the cases that make or continue a record. A
        // version can thus continue the row directly before it and no other.
        chain = nullptr;
        if (pendingOriginal && status != dsRecModified)
            Fail("Data packet is inconsistent: an original row without its modified row.");
        switch (status) {
        case packet::dsRecUnused:
            break;
        case dsRecOrg:
            for (const auto& v : row.Values)
                if (v.IsNotChanged())
                    Fail("Data packet is inconsistent: an original row with unchanged values.");
            // Nothing is stored yet; the modified row that has to follow makes the record from
            // both.
            pendingOriginal = std::make_unique<std::vector<TDbValue>>(std::move(row.Values));
            break;
        case dsRecUnmodified:
            st->Natural.push_back(&newRecord(std::move(row.Values)));
            break;
        case dsRecNew: {
            TDbRecord& r = newRecord(std::move(row.Values));
            r.Status = TUpdateStatus::usInserted;
            logChange(r, k, {r.Id, TUpdateStatus::usInserted, TUpdateStatus::usUnmodified, {}});
            st->Natural.push_back(&r);
            chain = &r;
            break;
        }
        case dsRecModified:
            if (pendingOriginal) {
                // An original (1, "A") followed by (not changed, "B") gives a record with the
                // values (1, "B"), the Original (1, "A") and one log entry whose Before is (1,
                // "A"). The entry copies the original values before the next lines move them into
                // the record.
                TDbRecord& r = newRecord(withUnchanged(std::move(row.Values), *pendingOriginal));
                r.Status = TUpdateStatus::usModified;
                logChange(r, k,
                          {r.Id, TUpdateStatus::usModified, TUpdateStatus::usUnmodified, *pendingOriginal});
                r.Original = std::move(pendingOriginal);
                st->Natural.push_back(&r);
                chain = &r;
            } else if (last) {
                // A further modification of the record of the row before.
                std::vector<TDbValue> values = withUnchanged(std::move(row.Values), last->Values);
                // Logged before the values are replaced, since Before must hold the version that
                // an undo returns to. The record's status is left alone: an inserted row that was
                // modified later still counts as inserted.
                logChange(*last, k, {last->Id, TUpdateStatus::usModified, last->Status, last->Values});
                last->Values = std::move(values);
                chain = last;
            } else {
                Fail("Data packet is inconsistent: a modified row without its original row.");
            }
            break;
        case dsRecDeleted:
            // The row before has the 1-based number k, so previous[k + 1] == k says that the
            // change log links this deletion to it. Without that link the two rows are separate
            // records that happen to be neighbours.
            if (last && last->Status == TUpdateStatus::usModified && rank[k + 1] != UINT32_MAX &&
                previous[k + 1] == k) {
                // The deletion of the modified record of the row before (its latest record).
                last->Values = std::move(row.Values);
                last->Status = TUpdateStatus::usDeleted;
                last->Live = false;
                // The record being continued is the last one put into Natural, as a further
                // modification adds nothing there; pop_back therefore removes the right one.
                st->Natural.pop_back();
                logChange(*last, k, {last->Id, TUpdateStatus::usDeleted, TUpdateStatus::usModified, {}});
            } else {
                TDbRecord& r = newRecord(std::move(row.Values));
                r.Status = TUpdateStatus::usDeleted;
                // DeltaPacket writes a deleted record from its Original, so one is needed even
                // though the row was not modified before.
                r.Original = std::make_unique<std::vector<TDbValue>>(r.Values);
                r.Live = false;
                logChange(r, k, {r.Id, TUpdateStatus::usDeleted, TUpdateStatus::usUnmodified, {}});
            }
            break;
        default:
            Fail("Data packet has a row of unsupported status " + std::to_string(row.Status) + ".");
        }
    }
    if (pendingOriginal) Fail("Data packet is inconsistent: an original row without its modified row.");
    // Rows follow the order of the records, while the log must follow the order in which the
    // changes were made. The sort is stable, so rows without a log entry, which share the highest
    // rank, stay in row order at the end.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TLoadedChange& a, const TLoadedChange& b) { return a.Rank < b.Rank; });
    std::vector<uint32_t> done(st->Pool.size(), 0);
    st->Log.reserve(changes.size());
    for (TLoadedChange& c : changes) {
        // The changes of a record must come as steps 0, 1, 2. If step 1 came before step 0,
        // undoing from the end of the log would restore the wrong version, so such a packet is
        // refused.
        if (c.Step != done[c.Change.Id]++)
            Fail("Data packet is inconsistent: the change log puts the changes of a record out of order.");
        st->Log.push_back(std::move(c.Change));
    }
    OpenStore(std::move(st));
}

void TClientDataSet::SetDataBytes(const uint8_t* Data, size_t Size)
{
    // No bytes at all means no data: the dataset is closed instead of reporting a broken packet.
    if (Size == 0) {
        if (Active()) Close();
        return;
    }
    LoadPacket(TDataPacket::Read(Data, Size));
}

void TClientDataSet::LoadFromBlob(const TField& BlobField)
{
    if (BlobField.IsNull()) Fail("Field '" + BlobField.FieldName() + "' holds no data packet.");
    const std::string_view b = BlobField.Value().Text();
    LoadPacket(TDataPacket::Read(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

void TClientDataSet::AppendPacket(const TDataPacket& Packet, bool Eof)
{
    // Adds the packet's rows at the end as base data: they get no log entry and so do not appear
    // in a delta. A closed dataset loads the packet as a whole. On an open one, rows of a status
    // other than unmodified are passed over.
    if (!Active()) {
        LoadPacket(Packet);
        return;
    }
    CheckBrowseMode();
    TDataStore& st = *store_;
    std::vector<int> map(Packet.Fields.size(), -1);
    for (size_t i = 0; i < Packet.Fields.size(); ++i) {
        map[i] = SlotOf(Packet.Fields[i].Name);
        // A packet column that has the name of a calculated field is not copied, because
        // CalcRecord fills that slot. Columns that the packet lacks stay null.
        if (map[i] >= 0 && static_cast<size_t>(map[i]) >= st.DataSlots) map[i] = -1;
    }
    for (const auto& row : Packet.Rows) {
        if (row.Status != dsRecUnmodified) continue;
        TDbRecord& r = st.NewRecord();
        r.Values.resize(st.Defs.size());
        for (size_t i = 0; i < map.size(); ++i)
            if (map[i] >= 0) r.Values[static_cast<size_t>(map[i])] = row.Values[i];
        st.InsertNatural(&r, st.Natural.size());
        CalcRecord(r);
    }
    // The raised stamp makes the other cursors rebuild their views the next time they use them.
    ++st.Stamp;
    viewDirty_ = true;
    EnsureView();
    (void)Eof;
    DataEvent(TDataEvent::deDataSetChange);
}

void TClientDataSet::EmptyDataSet()
{
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Cancel();
    TDataStore& st = *store_;
    // The records stay in Pool, merely no longer live. Ids keep their meaning, so an old bookmark
    // finds its record and BookmarkValid can reject it. The log goes too, so this cannot be
    // undone.
    for (auto& r : st.Pool) {
        r.Live = false;
        r.Status = TUpdateStatus::usUnmodified;
        r.Original.reset();
    }
    st.Natural.clear();
    st.Log.clear();
    ++st.Stamp;
    viewDirty_ = true;
    EnsureView();
    DataEvent(TDataEvent::deDataSetChange);
}

// ---- saving --------------------------------------------------------------------------------

namespace
{

// Describes the data columns alone, in slot order. Required is turned back into the attribute bit
// from which LoadPacket reads it.
std::vector<TPacketField> PacketFields(const TDataStore& st)
{
    std::vector<TPacketField> out;
    for (size_t i = 0; i < st.DataSlots; ++i) {
        const TFieldDef& d = st.Defs[i];
        TPacketField f;
        f.Name = d.Name;
        f.DataType = d.DataType;
        f.Size = d.Size;
        f.Attributes = d.Attributes;
        if (d.Required) f.Attributes |= packet::fldAttrREQUIRED;
        f.Props = d.Props;
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<TDbValue> DataPart(const std::vector<TDbValue>& v, size_t n)
{
    // Cuts off the calculated slots, which lie behind the first n data columns.
    return std::vector<TDbValue>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

TPacketRow ModifiedRow(const TDbRecord& r, size_t n)
{
    // The record must have an Original. Values equal to it are replaced by a mark: an original (1,
    // "A", 5) and a current (1, "B", 5) give (not changed, "B", not changed).
    TPacketRow row{dsRecModified, {}};
    row.Values.resize(n);
    for (size_t i = 0; i < n; ++i)
        row.Values[i] = r.Values[i] == (*r.Original)[i] ? TDbValue::NotChanged() : r.Values[i];
    return row;
}

} // namespace

TDataPacket TClientDataSet::SavePacket() const
{
    // Writes the rows together with their logged history, so that a dataset loaded from the packet
    // can undo the same steps. A record without changes gives one row; a changed one gives a row
    // per version, each linked to the version before it through the change log property.
    CheckActive();
    const TDataStore& st = *store_;
    TDataPacket pk;
    pk.Fields = PacketFields(st);
    pk.Props = st.Props;
    const size_t n = st.DataSlots;
    // The logged changes of each record, oldest first.
    std::vector<std::vector<size_t>> changesOf(st.Pool.size());
    for (size_t k = 0; k < st.Log.size(); ++k)
        changesOf[st.Log[k].Id].push_back(k);
    // Per logged change: the row (1-based) of the version it made and the row of the one before.
    std::vector<std::pair<uint32_t, uint32_t>> rowOf(st.Log.size(), {0u, 0u});
    auto lastRow = [&]() { return static_cast<uint32_t>(pk.Rows.size()); };
    auto writeRecord = [&](const TDbRecord& r) {
        const std::vector<size_t>& changes = changesOf[r.Id];
        if (changes.empty()) {
            pk.Rows.push_back({dsRecUnmodified, DataPart(r.Values, n)});
            return;
        }
        // The values after change i: those the next modification started from, else the current ones.
        auto after = [&](size_t i) -> const std::vector<TDbValue>& {
            // Versions are not stored as such, but a modification keeps the values it started
            // from. For a row inserted as A and changed to B and then C, the entries hold nothing,
            // A and B, so after(0) is A, after(1) is B and after(2) is the current C. A deletion
            // leaves the values alone, so there too the current ones are right.
            if (i + 1 < changes.size() && st.Log[changes[i + 1]].Kind == TUpdateStatus::usModified)
                return st.Log[changes[i + 1]].Before;
            return r.Values;
        };
        uint32_t previous = 0;
        std::vector<TDbValue> before; // the values of the version in row `previous`
        size_t i = 0;
        const TChange& first = st.Log[changes[0]];
        if (first.Kind == TUpdateStatus::usInserted) {
            before = DataPart(after(0), n);
            pk.Rows.push_back({dsRecNew, before});
            rowOf[changes[0]] = {lastRow(), 0u};
            previous = lastRow();
            i = 1;
        } else if (first.Kind == TUpdateStatus::usModified) {
            // A modified record starts with its original row. This row is the starting point and
            // not a change of its own, so it gets no place in rowOf.
            before = DataPart(r.Original ? *r.Original : first.Before, n);
            pk.Rows.push_back({dsRecOrg, before});
            previous = lastRow();
        }
        // For the row inserted as A and changed to B and C, written first, this gives row 1 new,
        // row 2 modified with previous 1 and row 3 modified with previous 2.
        for (; i < changes.size(); ++i) {
            const TChange& c = st.Log[changes[i]];
            if (c.Kind == TUpdateStatus::usModified && previous != 0) {
                std::vector<TDbValue> values = DataPart(after(i), n);
                TPacketRow row{dsRecModified, values};
                // A modified row is written relative to the version just before it, not to the
                // first one, which matches how LoadPacket fills in the marked values.
                for (size_t k = 0; k < n; ++k)
                    if (row.Values[k] == before[k]) row.Values[k] = TDbValue::NotChanged();
                pk.Rows.push_back(std::move(row));
                before = std::move(values);
            } else if (c.Kind == TUpdateStatus::usDeleted) {
                // With an earlier version written, the deleted row repeats its values. A row
                // deleted without earlier changes takes its Original.
                pk.Rows.push_back(
                    {dsRecDeleted, previous ? before : DataPart(r.Original ? *r.Original : r.Values, n)});
            } else {
                continue;
            }
            rowOf[changes[i]] = {lastRow(), previous};
            previous = lastRow();
        }
    };
    // Records in load order, the deleted ones in their place, so that an undone deletion of the
    // loaded data puts the row back where it was.
    std::vector<const TDbRecord*> deleted;
    for (const TDbRecord& r : st.Pool)
        if (!r.Live && r.Status == TUpdateStatus::usDeleted) deleted.push_back(&r);
    std::stable_sort(deleted.begin(), deleted.end(),
                     [](const TDbRecord* a, const TDbRecord* b) { return a->Seq < b->Seq; });
    // Merges two lists sorted by Seq. With live rows at 0 and 20 and a deleted one at 10, the rows
    // are written in the order 0, 10, 20.
    auto d = deleted.begin();
    for (const TDbRecord* r : st.Natural) {
        for (; d != deleted.end() && (*d)->Seq <= r->Seq; ++d)
            writeRecord(**d);
        writeRecord(*r);
    }
    for (; d != deleted.end(); ++d)
        writeRecord(**d);
    // The triples follow the order of the log, not that of the rows. LoadPacket takes the ranks
    // from this order.
    std::vector<uint32_t> log;
    for (size_t k = 0; k < st.Log.size(); ++k)
        if (rowOf[k].first != 0)
            log.insert(log.end(), {rowOf[k].first, rowOf[k].second, pk.Rows[rowOf[k].first - 1].Status});
    if (!log.empty()) pk.SetProp(TPacketProperty::UInt32Array(packet::kPropChangeLog, log));
    return pk;
}

TDataPacket TClientDataSet::RowsPacket(int First, int Count) const
{
    CheckActive();
    EnsureView();
    const TDataStore& st = *store_;
    TDataPacket pk;
    pk.Fields = PacketFields(st);
    pk.Props = st.Props;
    const int n = static_cast<int>(view_.size());
    if (First < 0) First = 0;
    // A negative Count means all rows from First on. Comparing with n - First avoids an overflow
    // in First + Count: for 10 rows, First 8 and Count 5, 5 is more than 2, so the range ends at
    // 10. A First beyond the end gives an empty packet.
    const int last = (Count < 0 || Count > n - First) ? n : First + Count;
    for (int i = First; i < last; ++i)
        pk.Rows.push_back({dsRecUnmodified, DataPart(view_[static_cast<size_t>(i)]->Values, st.DataSlots)});
    return pk;
}

std::vector<uint8_t> TClientDataSet::DataBytes() const
{
    if (!Active()) return {};
    return SavePacket().Write();
}

TDataPacket TClientDataSet::DeltaPacket() const
{
    // Unlike SavePacket, this writes the net effect per record. A value changed from 5 to 6 and
    // then to 7 gives one original row with 5 and one modified row with 7. Records come in the
    // order of their first entry in the log.
    CheckActive();
    const TDataStore& st = *store_;
    TDataPacket pk;
    pk.Fields = PacketFields(st);
    pk.SetProp(TPacketProperty::UInt32(packet::kPropDelta, 1));
    const size_t n = st.DataSlots;
    std::vector<bool> done(st.Pool.size(), false);
    for (const TChange& c : st.Log) {
        if (done[c.Id]) continue;
        done[c.Id] = true;
        const TDbRecord& r = st.Pool[c.Id];
        switch (r.Status) {
        case TUpdateStatus::usInserted:
            if (r.Live) pk.Rows.push_back({dsRecNew, DataPart(r.Values, n)});
            break;
        case TUpdateStatus::usDeleted:
            pk.Rows.push_back({dsRecDeleted, DataPart(*r.Original, n)});
            break;
        case TUpdateStatus::usModified:
            pk.Rows.push_back({dsRecOrg, DataPart(*r.Original, n)});
            pk.Rows.push_back(ModifiedRow(r, n));
            break;
        default:
            break;
        }
    }
    return pk;
}

std::vector<uint8_t> TClientDataSet::DeltaBytes() const
{
    // Nothing to send gives an empty vector, not a packet without rows.
    if (!Active() || ChangeCount() == 0) return {};
    return DeltaPacket().Write();
}

// ---- the view ------------------------------------------------------------------------------

bool TClientDataSet::Accept(const TDbRecord& R) const
{
    // A row has to pass the filter expression first and then the handler, if they are set. The
    // handler is not asked about rows that the expression has already refused.
    if (!filtered_) return true;
    if (filterExpr_ && !filterExpr_->Evaluate(R.Values, (filterOptions_ & foCaseInsensitive) != 0))
        return false;
    if (OnFilterRecord) {
        auto* self = const_cast<TClientDataSet*>(this);
        const auto* savedRead = readOverride_;
        const TDataSetState savedState = state_;
        // While the handler runs, field reads go to R instead of the current record, and the state
        // dsFilter makes SetFieldValue refuse writes. Both are put back on the normal path and on
        // an exception, or later reads would stay on this row.
        self->readOverride_ = &R.Values;
        self->state_ = TDataSetState::dsFilter;
        bool accept = true;
        try {
            self->OnFilterRecord(*self, accept);
        } catch (...) {
            self->readOverride_ = savedRead;
            self->state_ = savedState;
            throw;
        }
        self->readOverride_ = savedRead;
        self->state_ = savedState;
        return accept;
    }
    return true;
}

namespace
{

int CompareValues(const TDbValue& a, const TDbValue& b, bool ci)
{
    // Null sorts before any value, and two nulls are equal. Sorting, key search and Locate share
    // this rule.
    const bool na = a.IsNull(), nb = b.IsNull();
    if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
    using K = TDbValue::Kind;
    if (a.GetKind() == K::Text && b.GetKind() == K::Text) return CollateText(a.Text(), b.Text(), ci);
    // When one side is a float, both are compared as floats, so an integer 2 equals a float 2.0.
    if (a.GetKind() == K::Float || b.GetKind() == K::Float) {
        const double x = a.GetKind() == K::Float ? a.Float() : static_cast<double>(a.Int());
        const double y = b.GetKind() == K::Float ? b.Float() : static_cast<double>(b.Int());
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return a.Int() < b.Int() ? -1 : a.Int() > b.Int() ? 1 : 0;
}

} // namespace

int TClientDataSet::CompareRecords(const TDbRecord& A, const TDbRecord& B) const
{
    for (const TSortKey& k : sortKeys_) {
        int c = CompareValues(A.Values[static_cast<size_t>(k.Slot)], B.Values[static_cast<size_t>(k.Slot)],
                              k.CaseIns);
        if (c != 0) return k.Desc ? -c : c;
    }
    // The natural position decides between equal keys, so two different places cannot compare
    // equal by accident of the sort. It is applied after the loop and is therefore not reversed by
    // a descending key.
    return A.Seq < B.Seq ? -1 : A.Seq > B.Seq ? 1 : 0;
}

void TClientDataSet::RebuildView() const
{
    // Filters the natural order into the view and then sorts it. Without sort keys the result is
    // already in order. The position is not adjusted here: callers follow up with Reposition.
    const TDataStore& st = *store_;
    view_.clear();
    view_.reserve(st.Natural.size());
    for (TDbRecord* r : st.Natural)
        if (Accept(*r)) view_.push_back(r);
    if (!sortKeys_.empty()) {
        if (IsTextType(sortKeys_[0].Type)) {
            // A text first key: sort cached views of its strings. The first eight bytes of an
            // ASCII text, folded, form an integer whose order is the collation's; only equal
            // prefixes (or non-ASCII text) need the full comparison, and only equal first keys
            // the further keys.
            const TSortKey k = sortKeys_[0];
            struct E {
                uint64_t Prefix;
                bool Ascii;
                bool Null;
                std::string_view S;
                int64_t Seq;
                TDbRecord* R;
            };
            std::vector<E> keys;
            keys.reserve(view_.size());
            for (TDbRecord* r : view_) {
                const TDbValue& v = r->Values[static_cast<size_t>(k.Slot)];
                E e{0, true, v.IsNull(), v.IsNull() ? std::string_view() : v.Text(), r->Seq, r};
                // Shorter strings are filled up with zero bytes and so come first. "Ab" gives
                // 0x6162 and "AC" gives 0x6163, each followed by six zero bytes. Letters are
                // folded even for a case-sensitive key: texts that differ in case alone get equal
                // prefixes and go on to CollateText.
                for (size_t i = 0; i < 8; ++i) {
                    unsigned c = i < e.S.size() ? static_cast<unsigned char>(e.S[i]) : 0u;
                    if (c >= 0x80) {
                        // The prefix is incomplete at this point, but the comparison ignores it
                        // once Ascii is false.
                        e.Ascii = false;
                        break;
                    }
                    if (c >= 'A' && c <= 'Z') c += 32;
                    e.Prefix = (e.Prefix << 8) | c;
                }
                keys.push_back(e);
            }
            // This order must agree with CompareRecords, because PlaceInView later searches the
            // sorted view with that method. A difference would put posted rows in the wrong place.
            std::sort(keys.begin(), keys.end(), [&](const E& a, const E& b) {
                int c;
                if (a.Null || b.Null)
                    c = a.Null == b.Null ? 0 : (a.Null ? -1 : 1);
                else if (a.Ascii && b.Ascii && a.Prefix != b.Prefix)
                    c = a.Prefix < b.Prefix ? -1 : 1;
                else
                    c = CollateText(a.S, b.S, k.CaseIns);
                if (c != 0) return k.Desc ? c > 0 : c < 0;
                for (size_t i = 1; i < sortKeys_.size(); ++i) {
                    const TSortKey& n = sortKeys_[i];
                    const size_t slot = static_cast<size_t>(n.Slot);
                    c = CompareValues(a.R->Values[slot], b.R->Values[slot], n.CaseIns);
                    if (c != 0) return n.Desc ? c > 0 : c < 0;
                }
                return a.Seq < b.Seq;
            });
            for (size_t i = 0; i < keys.size(); ++i)
                view_[i] = keys[i].R;
        } else {
            std::sort(view_.begin(), view_.end(),
                      [this](const TDbRecord* a, const TDbRecord* b) { return CompareRecords(*a, *b) < 0; });
        }
    }
    // Marks the view as current for this stamp of the store; EnsureView compares both values.
    viewDirty_ = false;
    viewStamp_ = st.Stamp;
}

void TClientDataSet::Reposition(const TDbRecord* Keep, int Fallback) const
{
    // Looks for Keep by address alone and does not read through it. When it is gone or hidden, the
    // row at the index Fallback takes its place, limited to the view: Fallback 4 in a view of 3
    // rows gives 2. For a view with rows, bof_ and eof_ are left to the caller.
    cur_ = -1;
    if (Keep)
        for (size_t i = 0; i < view_.size(); ++i)
            if (view_[i] == Keep) {
                cur_ = static_cast<int>(i);
                break;
            }
    if (cur_ < 0 && !view_.empty()) cur_ = std::clamp(Fallback, 0, static_cast<int>(view_.size()) - 1);
    if (view_.empty())
        bof_ = eof_ = true;
    else if (cur_ < 0)
        cur_ = 0;
}

void TClientDataSet::EnsureView() const
{
    // Methods that use view_ call this first. It rebuilds when the view was marked dirty or when
    // another cursor raised the store's stamp, and otherwise costs two comparisons.
    if (!store_) return;
    if (!viewDirty_ && viewStamp_ == store_->Stamp) return;
    const TDbRecord* keep =
        (cur_ >= 0 && cur_ < static_cast<int>(view_.size())) ? view_[static_cast<size_t>(cur_)] : nullptr;
    // The pointer from the outdated view can still be followed, since a removed record stays in
    // the pool with Live cleared. For such a record the old index is used, which then points at
    // the row that moved up.
    if (keep && !keep->Live) keep = nullptr;
    const int fallback = cur_;
    RebuildView();
    // With both flags set, the cursor stood on an empty view. Rows that appear now put it at the
    // beginning, as after opening.
    const bool wasEmpty = eof_ && bof_;
    Reposition(keep, fallback);
    if (!view_.empty() && wasEmpty && cur_ == 0) {
        bof_ = true;
        eof_ = false;
    }
    if (!view_.empty() && !wasEmpty) {
        // The beginning holds only while the cursor is still on the first row. The end flag is
        // cleared, since there may now be rows behind the cursor.
        bof_ = bof_ && cur_ == 0;
        eof_ = false;
    }
}

TDbRecord* TClientDataSet::Current() const
{
    EnsureView();
    if (cur_ < 0 || cur_ >= static_cast<int>(view_.size())) return nullptr;
    return view_[static_cast<size_t>(cur_)];
}

void TClientDataSet::NotifyOtherCursors()
{
    // Raises the stamp and takes it over for this cursor at once, so its own view counts as
    // current. A caller must either have updated view_ itself, as Post and Delete do, or set
    // viewDirty_ afterwards, as the undo methods do. The other cursors are marked dirty and told
    // of the change.
    ++store_->Stamp;
    viewStamp_ = store_->Stamp;
    for (TClientDataSet* c : store_->Cursors)
        if (c != this) {
            c->viewDirty_ = true;
            c->DataEvent(TDataEvent::deDataSetChange);
        }
}

void TClientDataSet::CalcRecord(TDbRecord& R)
{
    // Lets the handler compute the calculated fields of one record. Reads come from R and, through
    // calcTarget_, writes go straight into R, so neither the current position nor the edit buffer
    // is involved. The previous state is put back even when the handler throws.
    if (!OnCalcFields) return;
    const auto* savedRead = readOverride_;
    const TDataSetState savedState = state_;
    readOverride_ = &R.Values;
    calcTarget_ = &R.Values;
    state_ = TDataSetState::dsCalcFields;
    try {
        OnCalcFields(*this);
    } catch (...) {
        readOverride_ = savedRead;
        calcTarget_ = nullptr;
        state_ = savedState;
        throw;
    }
    readOverride_ = savedRead;
    calcTarget_ = nullptr;
    state_ = savedState;
}

void TClientDataSet::CalcAll()
{
    if (!OnCalcFields || !store_) return;
    // Deleted records are skipped, since they are not in Natural.
    for (TDbRecord* r : store_->Natural)
        CalcRecord(*r);
}

// Places a new or changed record into this cursor's view and makes it current when it shows.
void TClientDataSet::PlaceInView(TDbRecord* R)
{
    // Mostly the current record; a record that keeps its order stays where it is (a walk that
    // posts every row would otherwise move the whole view once per row).
    auto it = cur_ >= 0 && cur_ < static_cast<int>(view_.size()) && view_[static_cast<size_t>(cur_)] == R
                  ? view_.begin() + cur_
                  : std::find(view_.begin(), view_.end(), R);
    // Must give the same order in which RebuildView leaves the view.
    const auto before = [this](const TDbRecord* a, const TDbRecord* b) {
        return sortKeys_.empty() ? a->Seq < b->Seq : CompareRecords(*a, *b) < 0;
    };
    // The record may stay when it is in order with both neighbours. In Ann, Bob, Cid, changing Bob
    // to Bill keeps the place, while Dan would belong behind Cid, so the check fails and the
    // record is placed anew.
    if (it != view_.end() && R->Live && Accept(*R) && (it == view_.begin() || before(*(it - 1), R)) &&
        (it + 1 == view_.end() || !before(*(it + 1), R))) {
        // Where the search below would put it again.
        cur_ = static_cast<int>(it - view_.begin());
        bof_ = eof_ = false;
        return;
    }
    // Taken out before the search: with its changed key at the old place the view would not be
    // sorted, and lower_bound needs it sorted.
    if (it != view_.end()) view_.erase(it);
    if (!R->Live || !Accept(*R)) {
        // The row is hidden or gone. The index stays and now means the following row; at the end
        // of the view it falls back to the last one.
        cur_ = std::min(cur_, static_cast<int>(view_.size()) - 1);
        if (view_.empty()) {
            cur_ = -1;
            bof_ = eof_ = true;
        }
        return;
    }
    std::vector<TDbRecord*>::iterator pos;
    if (sortKeys_.empty())
        pos = std::lower_bound(view_.begin(), view_.end(), R,
                               [](const TDbRecord* a, const TDbRecord* b) { return a->Seq < b->Seq; });
    else
        pos = std::lower_bound(view_.begin(), view_.end(), R, [this](const TDbRecord* a, const TDbRecord* b) {
            return CompareRecords(*a, *b) < 0;
        });
    const auto placed = view_.insert(pos, R);
    cur_ = static_cast<int>(placed - view_.begin());
    bof_ = eof_ = false;
}

// ---- sorting -------------------------------------------------------------------------------

std::vector<std::string> TClientDataSet::SplitNames(std::string_view Names) const
{
    // Splits at semicolons, strips blanks and drops empty parts: " A ; B;" gives "A" and "B". The
    // start value e + 1 goes past the size after the last part, which ends the loop.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= Names.size()) {
        size_t e = Names.find(';', start);
        if (e == std::string_view::npos) e = Names.size();
        std::string_view w = Names.substr(start, e - start);
        while (!w.empty() && w.front() == ' ')
            w.remove_prefix(1);
        while (!w.empty() && w.back() == ' ')
            w.remove_suffix(1);
        if (!w.empty()) out.emplace_back(w);
        start = e + 1;
    }
    return out;
}

void TClientDataSet::BuildSortKeys()
{
    // The keys are collected in a local list and taken over at the end, so an unknown or
    // unsortable field leaves the keys in force as they were.
    std::vector<TSortKey> keys;
    auto addKeys = [&](std::string_view fields, std::string_view desc, std::string_view caseIns,
                       unsigned options) {
        const auto descNames = SplitNames(desc), ciNames = SplitNames(caseIns);
        for (const std::string& n : SplitNames(fields)) {
            const int slot = SlotOf(n);
            if (slot < 0) Fail("Field '" + n + "' not found.");
            const TFieldType t = store_->Defs[static_cast<size_t>(slot)].DataType;
            if (IsBlobType(t) || t == TFieldType::ftBytes || t == TFieldType::ftVarBytes)
                Fail("Cannot sort on field '" + n + "' of type " + FieldTypeName(t) + ".");
            auto listed = [&](const std::vector<std::string>& v) {
                return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return SameText(x, n); });
            };
            // The index option makes all fields descending only when no descending fields are
            // listed. For the fields A;B with B listed, A stays ascending even with ixDescending
            // set. Case-insensitivity follows the same rule.
            const bool d = listed(descNames) || ((options & ixDescending) && descNames.empty());
            const bool ci = listed(ciNames) || ((options & ixCaseInsensitive) && ciNames.empty());
            keys.push_back({slot, d, ci, t});
        }
    };
    if (!store_) return;
    // Field names win over an index name. With neither, or with the default order, the list stays
    // empty and the rows keep their natural order.
    if (!indexFieldNames_.empty()) {
        addKeys(indexFieldNames_, {}, {}, 0);
    } else if (!indexName_.empty() && !SameText(indexName_, kDefaultOrderIndex)) {
        TIndexDef* d = indexDefs_.Find(indexName_);
        addKeys(d->Fields, d->DescFields, d->CaseInsFields, d->Options);
    }
    sortKeys_ = std::move(keys);
}

void TClientDataSet::ApplyOrder()
{
    // On a closed dataset the names are merely remembered; OpenStore builds the keys from them.
    if (!Active()) return;
    CheckBrowseMode();
    BuildSortKeys();
    // The current record is noted before the view is rebuilt, so the cursor stays on the same row
    // in the new order.
    const TDbRecord* keep = Current();
    RebuildView();
    Reposition(keep, 0);
    DataEvent(TDataEvent::deDataSetChange);
}

void TClientDataSet::SetIndexName(std::string_view Name)
{
    // The result is not used; the call throws for an unknown index before the present order is
    // touched.
    if (!Name.empty() && !SameText(Name, kDefaultOrderIndex)) indexDefs_.Find(Name);
    SetOrder(std::string(Name), {});
}

void TClientDataSet::SetIndexFieldNames(std::string_view Names)
{
    SetOrder({}, std::string(Names));
}

void TClientDataSet::SetOrder(std::string IndexName, std::string IndexFieldNames)
{
    // An order that cannot be applied leaves the previous one in place.
    std::swap(indexName_, IndexName);
    std::swap(indexFieldNames_, IndexFieldNames);
    try {
        ApplyOrder();
    } catch (...) {
        indexName_ = std::move(IndexName);
        indexFieldNames_ = std::move(IndexFieldNames);
        // The sort keys may already be those of the new order, so they are built again from the
        // restored names.
        if (Active()) BuildSortKeys();
        throw;
    }
}

void TClientDataSet::AddIndex(std::string_view Name, std::string_view Fields, unsigned Options,
                              std::string_view DescFields, std::string_view CaseInsFields, int GroupingLevel)
{
    // While the dataset is closed the columns are unknown, and a wrong name is reported when the
    // index is first used.
    if (Active())
        for (const std::string& n : SplitNames(Fields))
            if (SlotOf(n) < 0) Fail("Field '" + n + "' not found.");
    TIndexDef& d = indexDefs_.Add(Name, Fields, Options);
    d.DescFields = DescFields;
    d.CaseInsFields = CaseInsFields;
    d.GroupingLevel = GroupingLevel;
}

void TClientDataSet::DeleteIndex(std::string_view Name)
{
    const int i = indexDefs_.IndexOf(Name);
    if (i < 0) Fail("Index '" + std::string(Name) + "' not found.");
    // Determined before the definition is deleted. If the index was in use, the dataset goes back
    // to its natural order, as the name would no longer be found.
    const bool current = SameText(indexName_, Name);
    indexDefs_.Delete(i);
    if (current) {
        indexName_.clear();
        ApplyOrder();
    }
}

// ---- filters -------------------------------------------------------------------------------

void TClientDataSet::SetFilter(std::string_view Text)
{
    // Parsed into a local first, so a faulty expression throws and leaves the previous filter in
    // place. The field names are resolved to slots here, which needs a store; while closed, just
    // the text is kept and parsed later.
    std::unique_ptr<TFilterExpr> e;
    if (store_ && !Text.empty()) {
        e = TFilterExpr::Parse(Text, [this](std::string_view n) {
            const int s = SlotOf(n);
            if (s < 0) Fail("Field '" + std::string(n) + "' not found.");
            return TFilterExpr::TFieldRef{s, store_->Defs[static_cast<size_t>(s)].DataType};
        });
    }
    filterText_ = Text;
    filterExpr_ = std::move(e);
    if (filtered_ && Active()) Refilter();
}

void TClientDataSet::SetFiltered(bool V)
{
    if (V == filtered_) return;
    filtered_ = V;
    if (Active()) {
        // A text that was set while the dataset was closed has no parsed expression yet.
        if (V && !filterText_.empty() && !filterExpr_) SetFilter(filterText_);
        Refilter();
    }
}

void TClientDataSet::SetFilterOptions(unsigned O)
{
    filterOptions_ = O;
    if (filtered_ && Active()) Refilter();
}

void TClientDataSet::Refilter()
{
    if (!Active()) return;
    CheckBrowseMode();
    RebuildView();
    // The current row is not kept: a changed filter starts again at the first visible row.
    Reposition(nullptr, 0);
    bof_ = true;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
}

// ---- navigation ----------------------------------------------------------------------------

void TClientDataSet::Scrolled(int OldPos)
{
    // Data sources hear of a move only when the position differs, but AfterScroll runs in either
    // case, for instance when Next is called on the last row.
    if (cur_ != OldPos) DataEvent(TDataEvent::deDataSetScroll, cur_ - OldPos);
    if (AfterScroll) AfterScroll(*this);
}

void TClientDataSet::First()
{
    CheckActive();
    // May post a pending edit, which can move the current row or change the view. The old position
    // is therefore read after it.
    CheckBrowseMode();
    EnsureView();
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    cur_ = view_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = view_.empty();
    Scrolled(old);
}

void TClientDataSet::Last()
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    // Gives -1 for an empty view, the mark for no current row.
    cur_ = static_cast<int>(view_.size()) - 1;
    eof_ = true;
    bof_ = view_.empty();
    Scrolled(old);
}

int TClientDataSet::MoveBy(int Distance)
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    if (Distance == 0) return 0;
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    const int n = static_cast<int>(view_.size());
    // The flags are set only when the move would go past an end, not on reaching the first or last
    // row. This lets a loop of Next until the end handle the last row too.
    bof_ = eof_ = false;
    if (n == 0) {
        bof_ = eof_ = true;
        Scrolled(old);
        return 0;
    }
    // Computed in 64 bits, so a very large Distance cannot overflow. With 3 rows and cur_ 0, a
    // distance of 5 gives target 5: the cursor stops at 2, eof_ is set and the result is 2, the
    // distance really moved.
    const int64_t target = static_cast<int64_t>(cur_) + Distance;
    if (target < 0) {
        cur_ = 0;
        bof_ = true;
    } else if (target >= n) {
        cur_ = n - 1;
        eof_ = true;
    } else
        cur_ = static_cast<int>(target);
    Scrolled(old);
    return cur_ - old;
}

void TClientDataSet::Next()
{
    MoveBy(1);
}
void TClientDataSet::Prior()
{
    MoveBy(-1);
}

int TClientDataSet::RecNo() const
{
    if (!Active()) return 0;
    // A new row has no number until it is posted.
    if (state_ == TDataSetState::dsInsert) return 0;
    EnsureView();
    return cur_ < 0 ? 0 : cur_ + 1;
}

void TClientDataSet::SetRecNo(int N)
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    if (view_.empty()) return;
    // Numbers count from 1 and are limited to the existing rows, so 0 leads to the first row and a
    // number too large to the last.
    N = std::clamp(N, 1, static_cast<int>(view_.size()));
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    cur_ = N - 1;
    bof_ = eof_ = false;
    Scrolled(old);
}

int TClientDataSet::RecordCount() const
{
    if (!Active()) return 0;
    EnsureView();
    return static_cast<int>(view_.size());
}

void TClientDataSet::Resync()
{
    CheckActive();
    viewDirty_ = true;
    EnsureView();
    DataEvent(TDataEvent::deDataSetChange);
}

void TClientDataSet::DisableControls()
{
    // Calls may be nested; the outermost one notes the state, so that EnableControls can tell
    // whether it changed meanwhile.
    if (disableCount_++ == 0) {
        disableState_ = state_;
        pendingChange_ = false;
    }
}

void TClientDataSet::EnableControls()
{
    if (disableCount_ == 0) return;
    // Only the call that brings the count back to 0 sends events. They stand for those held back:
    // one for a changed state, and one for the data if the dataset was open at the start and still
    // is.
    if (--disableCount_ == 0) {
        if (disableState_ != state_) DataEvent(TDataEvent::deUpdateState);
        if (disableState_ != TDataSetState::dsInactive && state_ != TDataSetState::dsInactive)
            DataEvent(TDataEvent::deDataSetChange);
        pendingChange_ = false;
    }
}

// While the scope lives, field reads give the values of the view's row Row; the cursor does not
// move. The previous override is saved and put back by the destructor, so scopes can be nested if
// they end in reverse order. A row out of range throws before the override is changed.
TClientDataSet::TRowScope::TRowScope(TClientDataSet& DataSet, int Row)
    : ds_(DataSet), saved_(DataSet.readOverride_)
{
    ds_.CheckActive();
    ds_.EnsureView();
    if (Row < 0 || Row >= static_cast<int>(ds_.view_.size()))
        Fail("Row " + std::to_string(Row) + " is out of range.");
    ds_.readOverride_ = &ds_.view_[static_cast<size_t>(Row)]->Values;
}

TClientDataSet::TRowScope::~TRowScope()
{
    ds_.readOverride_ = saved_;
}

const TDbValue& TClientDataSet::ValueAt(int Row, const TField& Field) const
{
    CheckActive();
    EnsureView();
    if (Row < 0 || Row >= static_cast<int>(view_.size()))
        Fail("Row " + std::to_string(Row) + " is out of range.");
    // A field without a column reads as null. Otherwise the stored value is returned, so changes
    // still in the edit buffer do not show here.
    if (Field.Slot() < 0) return nullValue_;
    return view_[static_cast<size_t>(Row)]->Values[static_cast<size_t>(Field.Slot())];
}

// ---- values --------------------------------------------------------------------------------

const TDbValue& TClientDataSet::GetSlotValue(int Slot) const
{
    if (Slot < 0 || !store_) return nullValue_;
    // An override from a row scope, a filter or a calculation comes first, then the edit buffer,
    // then the current record. A handler that runs during an edit thus sees the row it was called
    // for and not the buffer.
    const std::vector<TDbValue>* v = readOverride_;
    if (!v) {
        if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
            v = &buffer_;
        else if (TDbRecord* r = Current())
            v = &r->Values;
        else
            return nullValue_;
    }
    return static_cast<size_t>(Slot) < v->size() ? (*v)[static_cast<size_t>(Slot)] : nullValue_;
}

TDbValue TClientDataSet::GetOldValue(int Slot) const
{
    if (Slot < 0 || !store_) return {};
    const TDbRecord* r = Current();
    if (readOverride_) {
        // An override is known only by the address of its values, so the record is found by
        // comparing addresses.
        for (const TDbRecord* x : view_)
            if (&x->Values == readOverride_) {
                r = x;
                break;
            }
    }
    if (state_ == TDataSetState::dsInsert && !readOverride_) return {};
    if (!r) return {};
    // Original exists once a logged change was made. Without it the stored values are the old
    // ones, since an edit in progress lives in the buffer.
    const std::vector<TDbValue>& v = r->Original ? *r->Original : r->Values;
    return static_cast<size_t>(Slot) < v.size() ? v[static_cast<size_t>(Slot)] : TDbValue();
}

void TClientDataSet::SetFieldValue(TField& Field, const TDbValue& V)
{
    CheckActive();
    if (Field.Slot() < 0) Fail("Field '" + Field.FieldName() + "' has no column.");
    if (state_ == TDataSetState::dsFilter) Fail("Cannot modify a field while filtering.");
    // In the calculation state the value goes directly into the record being calculated, without
    // checks or events. Data fields are refused, because such a change would bypass the change
    // log.
    if (state_ == TDataSetState::dsCalcFields) {
        if (Field.FieldKind() != TFieldKind::fkCalculated && Field.FieldKind() != TFieldKind::fkInternalCalc)
            Fail("Field '" + Field.DisplayLabel() + "' cannot be modified.");
        (*calcTarget_)[static_cast<size_t>(Field.Slot())] = V;
        return;
    }
    if (state_ == TDataSetState::dsBrowse) Fail("Dataset not in edit or insert mode.");
    if (!CanModify()) Fail("Cannot modify a read-only dataset.");
    if (Field.ReadOnly() && Field.FieldKind() == TFieldKind::fkData)
        Fail("Field '" + Field.DisplayLabel() + "' cannot be modified.");
    // The check and OnValidate come before the value is stored, so an exception from either leaves
    // the buffer as it was. OnChange runs afterwards and can already read the new value.
    CheckFieldValue(Field, V);
    if (Field.OnValidate) Field.OnValidate(Field);
    buffer_[static_cast<size_t>(Field.Slot())] = V;
    modified_ = true;
    if (Field.OnChange) Field.OnChange(Field);
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&Field));
}

void TClientDataSet::CheckFieldValue(const TField& Field, const TDbValue& V) const
{
    if (!V.IsNull() && !V.IsNotChanged()) {
        TPacketField pf;
        pf.DataType = Field.DataType();
        pf.Size = Field.Size();
        // The field's label is needed only for the message of a value it refuses.
        if (!ValueFitsField(pf, V)) {
            pf.Name = Field.DisplayLabel();
            std::string why;
            ValueFitsField(pf, V, &why);
            Fail(why);
        }
        if (V.GetKind() == TDbValue::Kind::Text && Field.Size() > 0 &&
            (Field.DataType() == TFieldType::ftString || Field.DataType() == TFieldType::ftWideString ||
             Field.DataType() == TFieldType::ftFixedChar || Field.DataType() == TFieldType::ftGuid ||
             Field.DataType() == TFieldType::ftBytes || Field.DataType() == TFieldType::ftVarBytes)) {
            // Too long a value is refused rather than cut: a cut password or key is lost data.
            const std::string_view t = V.Text();
            size_t len = t.size();
            // The size of a text field counts characters. In UTF-8 the bytes after the first of a
            // character have the top bits 10 and are not counted: the two bytes 0xC3 0xA9 make one
            // character. Binary fields are measured in bytes.
            if (!IsBinaryType(Field.DataType()))
                len = static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                }));
            if (len > static_cast<size_t>(Field.Size()))
                Fail("Value is too long for field '" + Field.DisplayLabel() + "' (at most " +
                     std::to_string(Field.Size()) + ").");
        }
    }
}

// ---- editing -------------------------------------------------------------------------------

void TClientDataSet::ClearEditState()
{
    buffer_.clear();
    modified_ = false;
    // Set without an event; Cancel and Close send it once they have finished.
    state_ = TDataSetState::dsBrowse;
}

void TClientDataSet::Edit()
{
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
    if (!CanModify()) Fail("Cannot modify a read-only dataset.");
    // There is no row to edit, so the call starts a new one instead.
    if (IsEmpty()) {
        Insert();
        return;
    }
    if (BeforeEdit) BeforeEdit(*this);
    // The edit works on a copy. The stored record does not change before Post, and cancelling has
    // nothing to restore.
    buffer_ = Current()->Values;
    modified_ = false;
    SetState(TDataSetState::dsEdit);
    DataEvent(TDataEvent::deRecordChange, 0);
    if (AfterEdit) AfterEdit(*this);
}

namespace
{
// Tells Insert that it was called by Append. It is per thread, so datasets used on other threads
// are not affected.
thread_local bool gAppending = false;
}

void TClientDataSet::Insert()
{
    CheckActive();
    if (!CanModify()) Fail("Cannot modify a read-only dataset.");
    CheckBrowseMode();
    if (BeforeInsert) BeforeInsert(*this);
    buffer_.assign(store_->Defs.size(), TDbValue());
    insertAppend_ = gAppending;
    // The new row is to go before the current one. The record is remembered instead of its index,
    // because the view may change before Post.
    insertBefore_ = gAppending ? nullptr : Current();
    SetState(TDataSetState::dsInsert);
    modified_ = false;
    if (OnNewRecord) OnNewRecord(*this);
    // Values set by OnNewRecord do not count as changes. A new row that nobody touched is
    // therefore cancelled and not posted when CheckBrowseMode ends the edit.
    modified_ = false;
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterInsert) AfterInsert(*this);
}

void TClientDataSet::Append()
{
    gAppending = true;
    try {
        Insert();
    } catch (...) {
        // Without this reset, a failed Append would turn the next Insert on this thread into an
        // append.
        gAppending = false;
        throw;
    }
    gAppending = false;
}

void TClientDataSet::UpdateRecord()
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        Fail("Dataset not in edit or insert mode.");
    // Gives the data sources the chance to write pending input into the buffer. DataEvent lets
    // this event through even while controls are disabled.
    DataEvent(TDataEvent::deUpdateRecord);
}

void TClientDataSet::Post()
{
    CheckActive();
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
        // Posting without a pending edit does nothing, so callers need not check the state.
        if (state_ == TDataSetState::dsBrowse) return;
        Fail("Dataset not in edit or insert mode.");
    }
    // Pending input is collected first, so that BeforePost and the check for required values see
    // the final buffer. All of this comes before the first change to the store; an exception
    // leaves the dataset in its edit state.
    DataEvent(TDataEvent::deCheckBrowseMode);
    UpdateRecord();
    if (BeforePost) BeforePost(*this);
    for (const auto& f : fields_)
        if (f->Required() && f->FieldKind() == TFieldKind::fkData && f->Slot() >= 0 &&
            buffer_[static_cast<size_t>(f->Slot())].IsNull())
            Fail("Field '" + f->DisplayLabel() + "' must have a value.");
    TDataStore& st = *store_;
    TDbRecord* r;
    if (state_ == TDataSetState::dsInsert) {
        r = &st.NewRecord();
        r->Values = std::move(buffer_);
        size_t pos = st.Natural.size();
        // Another cursor may have deleted the remembered record in the meantime; the new row then
        // goes to the end.
        if (!insertAppend_ && insertBefore_ && insertBefore_->Live) pos = st.NaturalIndex(insertBefore_);
        st.InsertNatural(r, pos);
        if (st.LogChanges) {
            r->Status = TUpdateStatus::usInserted;
            st.Log.push_back({r->Id, TUpdateStatus::usInserted, TUpdateStatus::usUnmodified, {}});
        }
    } else {
        r = Current();
        bool dataChanged = false; // only a logged change needs it
        for (size_t i = 0; st.LogChanges && i < st.DataSlots && !dataChanged; ++i)
            dataChanged = !(buffer_[i] == r->Values[i]);
        if (st.LogChanges && dataChanged) {
            // PrevStatus and Before let Undo return to exactly this version. Original is set by
            // the first modification alone: with 5 changed to 6 and then 7, the entries hold 5 and
            // 6 while Original stays 5. A row that was inserted keeps that status.
            st.Log.push_back({r->Id, TUpdateStatus::usModified, r->Status, r->Values});
            if (r->Status == TUpdateStatus::usUnmodified) {
                r->Original = std::make_unique<std::vector<TDbValue>>(r->Values);
                r->Status = TUpdateStatus::usModified;
            }
        } else if (r->Original) {
            // Unlogged values become part of the base data, also under the logged changes.
            for (size_t i = 0; i < buffer_.size(); ++i)
                if (!(buffer_[i] == r->Values[i]) && (!st.LogChanges || i >= st.DataSlots)) {
                    (*r->Original)[i] = buffer_[i];
                    for (TChange& c : st.Log)
                        if (c.Id == r->Id && i < c.Before.size()) c.Before[i] = buffer_[i];
                }
        }
        r->Values = std::move(buffer_);
    }
    buffer_.clear();
    modified_ = false;
    insertBefore_ = nullptr;
    // The edit is over before the handlers below run; the deUpdateState event waits until the view
    // is in order.
    state_ = TDataSetState::dsBrowse;
    // Calculated values come before the placing, because the filter or the sort order may use
    // them. The placing comes before NotifyOtherCursors, which declares this cursor's view
    // current.
    CalcRecord(*r);
    PlaceInView(r);
    NotifyOtherCursors();
    DataEvent(TDataEvent::deUpdateState);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterPost) AfterPost(*this);
}

void TClientDataSet::Cancel()
{
    CheckActive();
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
    if (BeforeCancel) BeforeCancel(*this);
    // Dropping the buffer is enough: neither an edited nor a new row has reached the store yet.
    ClearEditState();
    insertBefore_ = nullptr;
    DataEvent(TDataEvent::deUpdateState);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterCancel) AfterCancel(*this);
}

void TClientDataSet::CheckBrowseMode()
{
    CheckActive();
    // Ends an edit before an action that needs browse mode: modified data is posted, an untouched
    // edit is cancelled. Posting can throw, for instance for a missing required value, and the
    // calling method then stops before it has moved or changed anything.
    DataEvent(TDataEvent::deCheckBrowseMode);
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
        UpdateRecord();
        if (modified_)
            Post();
        else
            Cancel();
    }
}

void TClientDataSet::Delete()
{
    CheckActive();
    if (!CanModify()) Fail("Cannot modify a read-only dataset.");
    // A row not yet posted is simply dropped; no stored record is deleted.
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (IsEmpty()) Fail("Cannot perform this operation on an empty dataset.");
    if (state_ == TDataSetState::dsEdit) Cancel();
    if (BeforeDelete) BeforeDelete(*this);
    TDataStore& st = *store_;
    TDbRecord* r = Current();
    // Read after Current(), which may rebuild the view and move the position.
    const int pos = cur_;
    if (st.LogChanges && r->Status != TUpdateStatus::usInserted) {
        // The entry keeps the earlier status, so an undo brings the row back as unmodified or
        // modified. An unmodified row gets its Original now, as the delta sends a deleted row from
        // there.
        st.Log.push_back({r->Id, TUpdateStatus::usDeleted, r->Status, {}});
        if (!r->Original) r->Original = std::make_unique<std::vector<TDbValue>>(r->Values);
        r->Status = TUpdateStatus::usDeleted;
    } else {
        // An inserted row that goes again leaves nothing in the log.
        st.Log.erase(
            std::remove_if(st.Log.begin(), st.Log.end(), [&](const TChange& c) { return c.Id == r->Id; }),
            st.Log.end());
        // With logging off a modified row also ends here. It loses its entries and its Original,
        // so neither the delta nor an undo knows it any more.
        r->Status = TUpdateStatus::usUnmodified;
        r->Original.reset();
    }
    st.RemoveNatural(r);
    view_.erase(view_.begin() + pos);
    // The index stays and now means the row that moved up. Deleting index 2 of 3 rows gives 1, the
    // new last row.
    cur_ = view_.empty() ? -1 : std::min(pos, static_cast<int>(view_.size()) - 1);
    bof_ = view_.empty() || false;
    eof_ = view_.empty();
    NotifyOtherCursors();
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterDelete) AfterDelete(*this);
}

// ---- change log ----------------------------------------------------------------------------

bool TClientDataSet::LogChanges() const
{
    // The switch belongs to the store, so it holds for all cursors that share it. A closed dataset
    // reports true.
    return store_ ? store_->LogChanges : true;
}

void TClientDataSet::SetLogChanges(bool V)
{
    CheckActive();
    store_->LogChanges = V;
}

int TClientDataSet::ChangeCount() const
{
    return store_ ? static_cast<int>(store_->Log.size()) : 0;
}

int TClientDataSet::ChangedRowCount() const
{
    if (!store_) return 0;
    // A record can have several entries in the log, and the set counts it once.
    std::set<uint64_t> rows;
    for (const TChange& c : store_->Log)
        rows.insert(c.Id);
    return static_cast<int>(rows.size());
}

TUpdateStatus TClientDataSet::UpdateStatus() const
{
    // The new row is not in the store yet, and the record at the current position would give the
    // wrong answer.
    if (state_ == TDataSetState::dsInsert) return TUpdateStatus::usInserted;
    const TDbRecord* r = Current();
    return r ? r->Status : TUpdateStatus::usUnmodified;
}

namespace
{

// Takes back one entry. It must be the latest one of its record, since Before replaces all the
// values; the callers therefore go from the newest entry to the oldest and remove each entry from
// the log themselves. Views are not updated here.
void Undo(TDataStore& st, const TChange& c)
{
    TDbRecord& r = st.Pool[c.Id];
    switch (c.Kind) {
    case TUpdateStatus::usInserted:
        if (r.Live) st.RemoveNatural(&r);
        r.Status = TUpdateStatus::usUnmodified;
        r.Original.reset();
        break;
    case TUpdateStatus::usModified:
        r.Values = c.Before;
        r.Status = c.PrevStatus;
        // Back at the unmodified version there is nothing left to compare with. After a second
        // modification PrevStatus is usModified, and the Original stays.
        if (c.PrevStatus == TUpdateStatus::usUnmodified) r.Original.reset();
        break;
    case TUpdateStatus::usDeleted:
        r.Status = c.PrevStatus;
        if (c.PrevStatus == TUpdateStatus::usUnmodified) r.Original.reset();
        // The deletion left the values and Seq in place, so the row only has to return to the
        // order.
        st.RestoreNatural(&r);
        break;
    default:
        break;
    }
}

} // namespace

void TClientDataSet::MergeChangeLog()
{
    CheckActive();
    CheckBrowseMode();
    TDataStore& st = *store_;
    // The present values become the base data: the records named in the log lose their status and
    // Original. A deleted record stays in the pool but is no longer marked as deleted, so
    // SavePacket does not write it.
    for (const TChange& c : st.Log) {
        TDbRecord& r = st.Pool[c.Id];
        r.Status = TUpdateStatus::usUnmodified;
        r.Original.reset();
    }
    st.Log.clear();
    NotifyOtherCursors();
}

void TClientDataSet::CancelUpdates()
{
    CheckActive();
    // Unposted input is thrown away here, whereas UndoLastChange posts it first.
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Cancel();
    TDataStore& st = *store_;
    if (st.Log.empty()) return;
    // From the newest entry to the oldest, so that each Before meets the version that followed it.
    while (!st.Log.empty()) {
        Undo(st, st.Log.back());
        st.Log.pop_back();
    }
    NotifyOtherCursors();
    // NotifyOtherCursors has just marked this view as current, although it does not yet show the
    // undone rows.
    viewDirty_ = true;
    EnsureView();
    DataEvent(TDataEvent::deDataSetChange);
}

bool TClientDataSet::UndoLastChange(bool FollowChange)
{
    CheckActive();
    // A modified edit is posted here and, with logging on, becomes the newest entry; it is then
    // the change that is undone.
    CheckBrowseMode();
    TDataStore& st = *store_;
    if (st.Log.empty()) return false;
    // A copy, since pop_back destroys the entry while its values are still needed.
    const TChange c = st.Log.back();
    st.Log.pop_back();
    Undo(st, c);
    NotifyOtherCursors();
    viewDirty_ = true;
    EnsureView();
    TDbRecord& r = st.Pool[c.Id];
    if (FollowChange && r.Live) {
        auto it = std::find(view_.begin(), view_.end(), &r);
        // Moves to the affected row if it shows in this view. An undone insertion is no longer
        // live and leaves the position to EnsureView.
        if (it != view_.end()) cur_ = static_cast<int>(it - view_.begin());
    }
    DataEvent(TDataEvent::deDataSetChange);
    return true;
}

void TClientDataSet::RevertRecord()
{
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Cancel();
    TDbRecord* r = Current();
    if (!r) return;
    TDataStore& st = *store_;
    // Goes backwards through the log, undoing this record's entries from the newest on and leaving
    // those of other records alone. Erasing at i does not move the entries below it, which are
    // still to be visited. The condition tests i before lowering it, so the unsigned index does
    // not wrap.
    for (size_t i = st.Log.size(); i-- > 0;)
        if (st.Log[i].Id == r->Id) {
            Undo(st, st.Log[i]);
            st.Log.erase(st.Log.begin() + static_cast<std::ptrdiff_t>(i));
        }
    NotifyOtherCursors();
    viewDirty_ = true;
    EnsureView();
    DataEvent(TDataEvent::deDataSetChange);
}

// ---- bookmarks -----------------------------------------------------------------------------

namespace
{

TBookmark MakeBookmark(uint64_t gen, uint64_t id)
{
    // Eight bytes of the store's generation and eight of the record id, in the byte order of the
    // machine. Generations count from 1 in each run, so a bookmark has a meaning only within the
    // running program.
    TBookmark b(16, '\0');
    std::memcpy(b.data(), &gen, 8);
    std::memcpy(b.data() + 8, &id, 8);
    return b;
}

bool SplitBookmark(const TBookmark& b, uint64_t& gen, uint64_t& id)
{
    // Anything that is not 16 bytes long, such as the empty bookmark, is refused before bytes are
    // copied from it.
    if (b.size() != 16) return false;
    std::memcpy(&gen, b.data(), 8);
    std::memcpy(&id, b.data() + 8, 8);
    return true;
}

} // namespace

TBookmark TClientDataSet::GetBookmark() const
{
    // While a new row is being entered there is no record that a bookmark could name.
    if (!Active() || state_ == TDataSetState::dsInsert) return {};
    const TDbRecord* r = Current();
    return r ? MakeBookmark(store_->Generation, r->Id) : TBookmark();
}

TBookmark TClientDataSet::BookmarkAt(int Row) const
{
    if (!Active()) return {};
    EnsureView();
    if (Row < 0 || Row >= static_cast<int>(view_.size())) return {};
    return MakeBookmark(store_->Generation, view_[static_cast<size_t>(Row)]->Id);
}

bool TClientDataSet::BookmarkValid(const TBookmark& B) const
{
    uint64_t gen, id;
    // The order of the tests matters: gen is filled by SplitBookmark and read only when that has
    // succeeded.
    if (!Active() || !SplitBookmark(B, gen, id) || gen != store_->Generation) return false;
    const TDbRecord* r = store_->ById(id);
    // A record hidden by the filter still counts as valid. GotoBookmark searches the view as well
    // and can therefore fail for a valid bookmark.
    return r && r->Live;
}

void TClientDataSet::GotoBookmark(const TBookmark& B)
{
    CheckActive();
    if (!BookmarkValid(B)) Fail("Record not found.");
    CheckBrowseMode();
    EnsureView();
    uint64_t gen = 0, id = 0;
    SplitBookmark(B, gen, id);
    const TDbRecord* r = store_->ById(id);
    // Searched after CheckBrowseMode, because posting an edit can hide the row or move it.
    auto it = std::find(view_.begin(), view_.end(), r);
    if (it == view_.end()) Fail("Record not found.");
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    cur_ = static_cast<int>(it - view_.begin());
    bof_ = eof_ = false;
    Scrolled(old);
}

int TClientDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) const
{
    const bool va = BookmarkValid(A), vb = BookmarkValid(B);
    // An invalid bookmark comes before a valid one, and two invalid ones are equal.
    if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
    uint64_t g = 0, ia = 0, ib = 0;
    SplitBookmark(A, g, ia);
    SplitBookmark(B, g, ib);
    if (ia == ib) return 0;
    const TDbRecord* ra = store_->ById(ia);
    const TDbRecord* rb = store_->ById(ib);
    // The order is that of this cursor's sort keys, so the result can change with the index.
    const int c = CompareRecords(*ra, *rb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int TClientDataSet::CompareBookmarkIdentity(const TBookmark& A, const TBookmark& B)
{
    // Compares the bytes only. The sign serves for equality or a lookup order and says nothing
    // about the order of the rows.
    const int c = A.compare(B);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- locate --------------------------------------------------------------------------------

namespace
{

// Brings a key value to the kind of the field it is compared with; false when it cannot match.
bool CoerceKey(const TDbValue& key, TFieldType t, TDbValue& out)
{
    using K = TDbValue::Kind;
    if (key.IsNull()) {
        out = TDbValue();
        return true;
    }
    if (IsTextType(t) || IsBinaryType(t)) {
        switch (key.GetKind()) {
        case K::Text:
            out = key;
            return true;
        // A number is compared as text with a text field, so the key 10 finds "10" but not "010".
        case K::Int:
            out = TDbValue::FromText(std::to_string(key.Int()));
            return true;
        case K::Bool:
            out = TDbValue::FromText(key.Bool() ? "True" : "False");
            return true;
        default:
            return false;
        }
    }
    if (key.GetKind() == K::Text) {
        const std::string s(key.Text());
        char* end = nullptr;
        if (IsIntegerType(t)) {
            const long long v = std::strtoll(s.c_str(), &end, 10);
            // The whole text must be a number: "12" becomes 12, while "12a" cannot match. The
            // empty text is tested separately, because strtoll reads nothing there and ends
            // exactly at its end.
            if (s.empty() || end != s.c_str() + s.size()) return false;
            out = TDbValue::FromInt(v);
            return true;
        }
        if (t == TFieldType::ftBoolean) {
            if (SameText(s, "true") || s == "1")
                out = TDbValue::FromBool(true);
            else if (SameText(s, "false") || s == "0")
                out = TDbValue::FromBool(false);
            else
                return false;
            return true;
        }
        const double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) return false;
        out = TDbValue::FromFloat(v);
        return true;
    }
    if (t == TFieldType::ftBoolean) {
        out = TDbValue::FromBool(key.GetKind() == K::Float ? key.Float() != 0 : key.Int() != 0);
        return true;
    }
    if (IsIntegerType(t) && key.GetKind() == K::Float) {
        // A key with a fraction cannot equal an integer: 2.5 becomes 2, which is not 2.5, so there
        // is no match. 3.0 becomes 3 and is searched as an integer.
        if (key.Float() != static_cast<double>(static_cast<int64_t>(key.Float()))) return false;
        out = TDbValue::FromInt(static_cast<int64_t>(key.Float()));
        return true;
    }
    if (!IsIntegerType(t) && key.GetKind() == K::Int) {
        out = TDbValue::FromFloat(static_cast<double>(key.Int()));
        return true;
    }
    out = key;
    return true;
}

} // namespace

int TClientDataSet::FindRow(std::string_view KeyFields, const std::vector<TDbValue>& KeyValues,
                            unsigned Options) const
{
    // Checks the rows of the view one after another, in its order and independent of the sort
    // keys. Rows hidden by the filter are not found, and of several matches the first is returned.
    CheckActive();
    const auto names = SplitNames(KeyFields);
    if (names.empty() || names.size() != KeyValues.size()) Fail("Locate needs one value per key field.");
    std::vector<int> slots;
    std::vector<TDbValue> keys(names.size());
    bool impossible = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const int s = SlotOf(names[i]);
        if (s < 0) Fail("Field '" + names[i] + "' not found.");
        slots.push_back(s);
        if (!CoerceKey(KeyValues[i], store_->Defs[static_cast<size_t>(s)].DataType, keys[i]))
            impossible = true;
    }
    // Decided after the loop, so an unknown field name is still reported when an earlier key could
    // not match.
    if (impossible) return -1;
    const bool ci = Options & loCaseInsensitive, partial = Options & loPartialKey;
    EnsureView();
    for (size_t row = 0; row < view_.size(); ++row) {
        const TDbRecord& r = *view_[row];
        bool match = true;
        for (size_t i = 0; i < slots.size() && match; ++i) {
            const TDbValue& v = r.Values[static_cast<size_t>(slots[i])];
            const TDbValue& k = keys[i];
            // Null matches null and nothing else.
            if (k.IsNull() || v.IsNull())
                match = k.IsNull() && v.IsNull();
            else if (k.GetKind() == TDbValue::Kind::Text && v.GetKind() == TDbValue::Kind::Text)
                match = partial ? StartsWithFolded(v.Text(), k.Text(), ci)
                                : (ci ? CollateText(v.Text(), k.Text(), true) == 0 : v.Text() == k.Text());
            else
                match = CompareValues(v, k, false) == 0;
        }
        if (match) return static_cast<int>(row);
    }
    return -1;
}

bool TClientDataSet::Locate(std::string_view KeyFields, const std::vector<TDbValue>& KeyValues,
                            unsigned Options)
{
    CheckActive();
    CheckBrowseMode();
    // Searched after CheckBrowseMode, which may post an edit and reorder the view. On failure the
    // position stays as it is.
    const int row = FindRow(KeyFields, KeyValues, Options);
    if (row < 0) return false;
    if (BeforeScroll) BeforeScroll(*this);
    const int old = cur_;
    cur_ = row;
    // Cleared even when the row found is the first or last; the flags tell of moves past an end.
    bof_ = eof_ = false;
    Scrolled(old);
    return true;
}

std::vector<TDbValue> TClientDataSet::Lookup(std::string_view KeyFields,
                                             const std::vector<TDbValue>& KeyValues,
                                             std::string_view ResultFields) const
{
    // Reads from the row found without moving the cursor or ending an edit. No match gives an
    // empty list, which differs from a list of null values.
    const int row = FindRow(KeyFields, KeyValues, 0);
    std::vector<TDbValue> out;
    if (row < 0) return out;
    for (const std::string& n : SplitNames(ResultFields)) {
        const int s = SlotOf(n);
        if (s < 0) Fail("Field '" + n + "' not found.");
        out.push_back(view_[static_cast<size_t>(row)]->Values[static_cast<size_t>(s)]);
    }
    return out;
}

int TClientDataSet::InsertPosition() const
{
    if (state_ != TDataSetState::dsInsert) return -1;
    EnsureView();
    // The index at which the new, unposted row belongs in the view: behind the last row for an
    // append or an empty view, else before the current row.
    if (insertAppend_ || cur_ < 0) return static_cast<int>(view_.size());
    return cur_;
}

int TClientDataSet::LowerBoundOfKeys(const std::vector<TDbValue>& KeyValues, bool& Equal) const
{
    // Finds the first row whose sort keys are not before the given ones. It needs a sort order,
    // and the values stand for its leading fields: with a sort on A;B, one value searches by A
    // alone.
    if (sortKeys_.empty()) Fail("No index currently active.");
    if (KeyValues.empty() || KeyValues.size() > sortKeys_.size()) Fail("Wrong number of key values.");
    EnsureView();
    // Keys are converted to the kind each key field keeps, so "10" finds an integer 10.
    std::vector<TDbValue> keys;
    for (size_t i = 0; i < KeyValues.size(); ++i) {
        const TSortKey& k = sortKeys_[i];
        TField* f = nullptr;
        for (const auto& fp : fields_)
            if (fp->Slot() == k.Slot) f = fp.get();
        if (f && !KeyValues[i].IsNull() && KeyValues[i].GetKind() == TDbValue::Kind::Text &&
            !IsTextType(k.Type))
            keys.push_back(f->Convert(KeyValues[i].Text()));
        else
            keys.push_back(KeyValues[i]);
    }
    auto cmp = [&](const TDbRecord* r) {
        for (size_t i = 0; i < keys.size(); ++i) {
            const TSortKey& k = sortKeys_[i];
            int c = CompareValues(r->Values[static_cast<size_t>(k.Slot)], keys[i], k.CaseIns);
            // Reversed for a descending key, so that the rows run upwards for the search below in
            // either direction.
            if (c != 0) return k.Desc ? -c : c;
        }
        return 0;
    };
    // For the keys 10, 20, 20, 30 a search for 20 ends at index 1, the first of the equal rows,
    // with Equal true. A search for 25 ends at 3 with Equal false, and one for 40 at 4, which is
    // the size of the view.
    size_t lo = 0, hi = view_.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cmp(view_[mid]) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    Equal = lo < view_.size() && cmp(view_[lo]) == 0;
    return static_cast<int>(lo);
}

bool TClientDataSet::FindKey(const std::vector<TDbValue>& KeyValues)
{
    CheckActive();
    CheckBrowseMode();
    bool equal = false;
    const int row = LowerBoundOfKeys(KeyValues, equal);
    // The search counts from 0 and SetRecNo from 1. Without an exact match the cursor does not
    // move.
    if (equal) SetRecNo(row + 1);
    return equal;
}

void TClientDataSet::FindNearest(const std::vector<TDbValue>& KeyValues)
{
    CheckActive();
    CheckBrowseMode();
    bool equal = false;
    const int row = LowerBoundOfKeys(KeyValues, equal);
    // A key behind all rows gives the size of the view, which is limited to the last row here.
    if (RecordCount() > 0) SetRecNo(std::min(row + 1, RecordCount()));
}

// ---- cursors -------------------------------------------------------------------------------

void TClientDataSet::CloneCursor(TClientDataSet& Source, bool Reset, bool KeepSettings)
{
    Source.CheckActive();
    if (&Source == this) Fail("A dataset cannot clone itself.");
    // Held before this dataset is closed, so the store stays alive whatever the close handlers do.
    auto store = Source.store_;
    if (Active()) Close();
    // Without flags the source's indexes, order and filter are taken over. Reset clears the order
    // and filter, and KeepSettings alone leaves this dataset's own in place.
    if (!Reset && !KeepSettings) {
        indexDefs_ = Source.indexDefs_;
        indexName_ = Source.indexName_;
        indexFieldNames_ = Source.indexFieldNames_;
        filterText_ = Source.filterText_;
        filtered_ = Source.filtered_;
        filterOptions_ = Source.filterOptions_;
        OnFilterRecord = Source.OnFilterRecord;
    } else if (Reset) {
        indexName_.clear();
        indexFieldNames_.clear();
        filterText_.clear();
        filtered_ = false;
        filterExpr_.reset();
        OnFilterRecord = nullptr;
    }
    OpenStore(std::move(store));
    if (!Reset) {
        // The clone starts on the source's current row, or on the first row if its own filter
        // hides that one. With Reset it stays where OpenStore put it.
        const TDbRecord* r = Source.Current();
        viewDirty_ = true;
        cur_ = -1;
        EnsureView();
        Reposition(r, 0);
        bof_ = cur_ == 0;
        eof_ = view_.empty();
    }
}

// ---- links ---------------------------------------------------------------------------------

void TClientDataSet::AddDataSource(TDataSource* S)
{
    // A source registered twice would receive each event twice.
    if (std::find(sources_.begin(), sources_.end(), S) == sources_.end()) sources_.push_back(S);
}

void TClientDataSet::RemoveDataSource(TDataSource* S)
{
    sources_.erase(std::remove(sources_.begin(), sources_.end(), S), sources_.end());
}

void TClientDataSet::DataEvent(TDataEvent Event, intptr_t Info)
{
    if (disableCount_ > 0) {
        // These two events do not report a change but ask the sources to act before an edit ends,
        // so they pass even while controls are disabled. The others are dropped, and
        // EnableControls sends events in their place.
        if (Event != TDataEvent::deUpdateRecord && Event != TDataEvent::deCheckBrowseMode) {
            pendingChange_ = true;
            return;
        }
    }
    // Runs over a copy, because a source may attach or detach itself while it handles the event.
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->DataEvent(Event, Info);
}

} // namespace kastelo

namespace kastelo
{

namespace
{
// Takes the vector over and passes it to WipeVector once the variant is built, so the caller must
// not use the bytes afterwards.
Variant PacketVariant(std::vector<uint8_t>&& Bytes)
{
    Variant v = VarByteArrayOf(std::span<const uint8_t>(Bytes.data(), Bytes.size()));
    WipeVector(Bytes);
    return v;
}
} // namespace

Variant TClientDataSet::Data() const
{
    if (!Active()) return Variant::Null();
    return PacketVariant(DataBytes());
}

void TClientDataSet::SetData(const Variant& Packet)
{
    // Null closes the dataset, whereas a byte array without bytes is an error. SetDataBytes
    // differs: there a size of 0 closes.
    if (Packet.IsNull() || Packet.IsEmpty()) {
        if (Active()) Close();
        return;
    }
    const auto b = VarArrayBytes(Packet);
    if (b.empty()) Fail("Data packet is empty.");
    LoadPacket(TDataPacket::Read(b.data(), b.size()));
}

Variant TClientDataSet::RowsData(int First, int Count) const
{
    return PacketVariant(RowsPacket(First, Count).Write());
}

Variant TClientDataSet::Delta() const
{
    // Null stands for no changes, which both TDeltaReader and ApplyDelta accept as an empty delta.
    if (!Active() || ChangeCount() == 0) return Variant::Null();
    return PacketVariant(DeltaPacket().Write());
}

void TClientDataSet::AppendData(const Variant& Packet, bool Eof)
{
    // Null leaves the dataset as it is, open or closed.
    if (Packet.IsNull() || Packet.IsEmpty()) return;
    const auto b = VarArrayBytes(Packet);
    AppendPacket(TDataPacket::Read(b.data(), b.size()), Eof);
}

bool TClientDataSet::Locate(std::string_view KeyFields, const Variant& KeyValues, unsigned Options)
{
    std::vector<TDbValue> keys;
    // An array holds one value per key field, except a byte array, which is a single binary value.
    // A value that is not an array is the key of one field.
    if (KeyValues.IsArray() && !(KeyValues.BaseType() == varByte)) {
        if (KeyValues.DimCount() != 1) Fail("Locate needs a one-dimensional array of key values.");
        for (size_t i = 0; i < KeyValues.ElementCount(); ++i)
            keys.push_back(VariantToDbValue(KeyValues.GetElementAt(i)));
    } else {
        keys.push_back(VariantToDbValue(KeyValues));
    }
    return Locate(KeyFields, keys, Options);
}

} // namespace kastelo
