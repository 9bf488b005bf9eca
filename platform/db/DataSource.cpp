/*
 * Carries dataset events and state to data-aware controls. Events enter through DataEvent, which
 * passes them to the links and then to the source's own callbacks; state takes a separate path,
 * from UpdateState to the links' UpdateActive and UpdateEditing. Each link keeps a window of
 * record positions that FollowCursor moves, and may hold a row scope through which the fields show
 * another row of it. Field links add a cached field pointer, valid only for one dataset and one
 * field list stamp.
 */
#include "platform/db/DataSource.h"

#include <algorithm>

namespace kastelo
{

// ---- data source ---------------------------------------------------------------------------

TDataSource::~TDataSource()
{
    // Works on a copy because SetDataSource(nullptr) calls RemoveLink, which erases from links_.
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        l->SetDataSource(nullptr);
    if (dataSet_) dataSet_->RemoveDataSource(this);
}

void TDataSource::SetDataSet(TDataSet* DataSet)
{
    if (DataSet == dataSet_) return;
    if (dataSet_) dataSet_->RemoveDataSource(this);
    dataSet_ = DataSet;
    if (dataSet_) dataSet_->AddDataSource(this);
    UpdateState();
}

void TDataSource::SetEnabled(bool V)
{
    if (V == enabled_) return;
    enabled_ = V;
    UpdateState();
}

void TDataSource::Edit()
{
    if (autoEdit_ && dataSet_ && dataSet_->State() == TDataSetState::dsBrowse) dataSet_->Edit();
}

void TDataSource::AddLink(TDataLink* L)
{
    if (std::find(links_.begin(), links_.end(), L) == links_.end()) links_.push_back(L);
}

void TDataSource::RemoveLink(TDataLink* L)
{
    links_.erase(std::remove(links_.begin(), links_.end(), L), links_.end());
}

void TDataSource::UpdateState()
{
    // A disabled source counts as inactive, so to the links disabling looks the same as a closed
    // dataset.
    const TDataSetState s = (enabled_ && dataSet_) ? dataSet_->State() : TDataSetState::dsInactive;
    if (s == state_) return;
    const bool activeChange = (s == TDataSetState::dsInactive) != (state_ == TDataSetState::dsInactive);
    // Stored before the links are called, since UpdateActive and UpdateEditing read it back
    // through State().
    state_ = s;
    for (TDataLink* l : std::vector<TDataLink*>(links_)) {
        if (activeChange) l->UpdateActive();
        l->UpdateEditing();
    }
    if (OnStateChange) OnStateChange(*this);
}

void TDataSource::NotifyLinks(TDataEvent Event, intptr_t Info)
{
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        l->Notify(Event, Info);
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info)
{
    // Handled ahead of the inactive test below, because this event is what can bring the source
    // out of dsInactive.
    if (Event == TDataEvent::deUpdateState) {
        UpdateState();
        return;
    }
    if (state_ == TDataSetState::dsInactive) return;
    NotifyLinks(Event, Info);
    switch (Event) {
    case TDataEvent::deFieldChange:
        if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(Info));
        break;
    case TDataEvent::deRecordChange:
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
        if (OnDataChange) OnDataChange(*this, nullptr);
        break;
    case TDataEvent::deUpdateRecord:
        if (OnUpdateData) OnUpdateData(*this);
        break;
    default:
        break;
    }
}

// ---- data link -----------------------------------------------------------------------------

TDataLink::~TDataLink()
{
    rowScope_.reset();
    if (dataSource_) dataSource_->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* S)
{
    if (S == dataSource_) return;
    // The scope was made on the old source's dataset, so it ends before the link changes over.
    rowScope_.reset();
    shownRow_ = -1;
    if (dataSource_) dataSource_->RemoveLink(this);
    dataSource_ = S;
    if (dataSource_) dataSource_->AddLink(this);
    UpdateActive();
    UpdateEditing();
}

void TDataLink::SetReadOnly(bool V)
{
    if (V == readOnly_) return;
    readOnly_ = V;
    UpdateEditing();
}

void TDataLink::UpdateActive()
{
    const bool a = dataSource_ && dataSource_->State() != TDataSetState::dsInactive;
    if (a == active_) return;
    active_ = a;
    rowScope_.reset();
    shownRow_ = -1;
    first_ = 0;
    // Places the window before ActiveChanged runs, so an override already sees valid positions.
    // With 10 buffer rows and the cursor at position 25, first_ becomes 16.
    FollowCursor(false);
    ActiveChanged();
}

void TDataLink::UpdateEditing()
{
    const TDataSetState s = dataSource_ ? dataSource_->State() : TDataSetState::dsInactive;
    const bool e = !readOnly_ && (s == TDataSetState::dsEdit || s == TDataSetState::dsInsert);
    if (e == editing_) return;
    editing_ = e;
    EditingChanged();
}

bool TDataLink::Edit()
{
    if (!readOnly_ && dataSource_) dataSource_->Edit();
    // Taken from editing_, which UpdateEditing maintains, so an edit that did not start gives
    // false.
    return editing_;
}

void TDataLink::UpdateRecord()
{
    if (updating_) return;
    // While this is set, Notify holds back RecordChanged, so field changes made by UpdateData do
    // not make the control reload halfway through; a nested call returns at once. It is cleared on
    // an exception too, or the link would stay deaf to record changes.
    updating_ = true;
    try {
        UpdateData();
    } catch (...) {
        updating_ = false;
        throw;
    }
    updating_ = false;
}

void TDataLink::SetBufferCount(int N)
{
    bufferCount_ = N < 1 ? 1 : N;
    const int pos = DataSetPosition();
    // Shrinking may leave the current record below the window, which then moves just far enough:
    // first_ 0, position 7 and 5 rows give first_ 3.
    if (pos >= 0 && pos >= first_ + bufferCount_) first_ = pos - bufferCount_ + 1;
}

int TDataLink::DataSetRows() const
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return 0;
    return ds->RecordCount() + (ds->State() == TDataSetState::dsInsert ? 1 : 0);
}

int TDataLink::DataSetPosition() const
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return -1;
    if (ds->State() == TDataSetState::dsInsert) return ds->InsertPosition();
    return ds->RecNo() - 1;
}

int TDataLink::ActiveRecord() const
{
    const int pos = DataSetPosition();
    return pos < 0 ? 0 : std::clamp(pos - first_, 0, bufferCount_ - 1);
}

int TDataLink::RecordCount() const
{
    return std::clamp(DataSetRows() - first_, 0, bufferCount_);
}

void TDataLink::SetActiveRecord(int Row)
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return;
    if (Row == shownRow_ && rowScope_) return;
    // Released explicitly first; assigning over it would construct the new scope while the old one
    // still exists.
    rowScope_.reset();
    shownRow_ = -1;
    const int pos = DataSetPosition();
    const int target = first_ + Row;
    // The current record needs no scope, and a row outside the records gets none, so the fields
    // stay on the current record.
    if (target == pos || Row < 0 || target >= DataSetRows()) return;
    const int ins = ds->State() == TDataSetState::dsInsert ? ds->InsertPosition() : -1;
    // The record being inserted takes up a window position but no view row, so positions after it
    // shift down by one: with the insertion at 2, target 4 is view row 3.
    const int viewRow = (ins >= 0 && target > ins) ? target - 1 : target;
    rowScope_ = std::make_unique<TDataSet::TRowScope>(*ds, viewRow);
    shownRow_ = Row;
}

int TDataLink::MoveBy(int Distance)
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return 0;
    rowScope_.reset();
    shownRow_ = -1;
    // The earlier value is put back rather than false, so a nested move does not end the outer
    // one's flag.
    const bool was = moving_;
    moving_ = true;
    int moved = 0;
    try {
        moved = ds->MoveBy(Distance);
    } catch (...) {
        moving_ = was;
        throw;
    }
    moving_ = was;
    return moved;
}

void TDataLink::MoveWindow(int Delta)
{
    rowScope_.reset();
    shownRow_ = -1;
    const int pos = DataSetPosition();
    int f = first_ + Delta;
    // Keeps the current record in the window: at position 10 with 5 rows, first_ may lie between 6
    // and 10.
    if (pos >= 0) f = std::clamp(f, pos - bufferCount_ + 1, pos);
    first_ = std::max(0, f);
}

int TDataLink::FollowCursor(bool KeepActiveRow)
{
    const int old = first_;
    const int pos = DataSetPosition();
    if (pos < 0) {
        first_ = 0;
        return -old;
    }
    if (KeepActiveRow) {
        // The current record keeps its buffer row where the records allow it; the window is
        // filled from the records before it when the end is near.
        const int active = std::clamp(pos - old, 0, bufferCount_ - 1);
        first_ = pos - active;
        // Near the end the window slides back to stay full: with 28 records, 5 rows and position
        // 27 in buffer row 0, first_ goes from 27 to 23 and the record lands in row 4.
        first_ = std::min(first_, std::max(0, DataSetRows() - bufferCount_));
        first_ = std::max(0, first_);
    }
    // Moves the window by the least amount that shows the cursor: first_ 10, 5 rows and position
    // 15 give first_ 11 and a result of 1.
    if (pos < first_) first_ = pos;
    if (pos >= first_ + bufferCount_) first_ = pos - bufferCount_ + 1;
    return first_ - old;
}

void TDataLink::Notify(TDataEvent Event, intptr_t Info)
{
    // Done even for a locked link, since after an event the scope's row number may stand for
    // another record.
    rowScope_.reset();
    shownRow_ = -1;
    int shift = 0;
    // A locked link keeps its window: its owner's picture stays as it was.
    if (locked_ > 0) return;
    if (Event == TDataEvent::deDataSetScroll)
        shift = FollowCursor(false);
    else if (Event == TDataEvent::deDataSetChange)
        FollowCursor(true);
    if (locked_ > 0) return;
    switch (Event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
        if (!updating_) RecordChanged(reinterpret_cast<TField*>(Info));
        break;
    case TDataEvent::deDataSetChange:
        DataSetChanged();
        break;
    case TDataEvent::deDataSetScroll:
        (void)Info;
        DataSetScrolled(shift);
        break;
    case TDataEvent::deLayoutChange:
        LayoutChanged();
        break;
    case TDataEvent::deUpdateRecord:
        UpdateRecord();
        break;
    case TDataEvent::deCheckBrowseMode:
        CheckBrowseMode();
        break;
    case TDataEvent::deFocusControl:
        FocusControl(reinterpret_cast<TField**>(Info));
        break;
    default:
        break;
    }
}

// ---- field data link -----------------------------------------------------------------------

void TFieldDataLink::SetFieldName(std::string_view Name)
{
    if (Name == fieldName_) return;
    fieldName_ = Name;
    UpdateField();
}

TField* TFieldDataLink::Field() const
{
    const TDataSet* ds = DataSet();
    // Activation is not part of this test; a null cached while inactive is replaced when
    // ActiveChanged calls UpdateField.
    if (ds != fieldOf_ || !ds || ds->FieldListStamp() != fieldsVersion_) {
        field_ = Active() && ds && !fieldName_.empty() ? ds->FindField(fieldName_) : nullptr;
        fieldOf_ = ds;
        fieldsVersion_ = ds ? ds->FieldListStamp() : 0;
    }
    return field_;
}

void TFieldDataLink::UpdateField()
{
    TField* f = nullptr;
    // Looked up before any member changes, so an exception here leaves the cached field and
    // modified_ as they were.
    if (Active() && !fieldName_.empty()) f = &DataSet()->FieldByName(fieldName_);
    const TDataSet* ds = DataSet();
    // A field the dataset has freed since counts as a different one, even at the same address.
    const bool valid = field_ && ds && ds == fieldOf_ && ds->FieldListStamp() == fieldsVersion_;
    const TField* old = valid ? field_ : nullptr;
    field_ = f;
    fieldOf_ = ds;
    fieldsVersion_ = ds ? ds->FieldListStamp() : 0;
    // If the same field is found again, the control's pending change survives and no callback
    // runs.
    if (f != old) {
        modified_ = false;
        if (OnEditingChange) OnEditingChange();
        if (OnDataChange) OnDataChange();
    }
}

bool TFieldDataLink::CanModify() const
{
    const TField* f = Field();
    return !ReadOnly() && f && f->CanModify();
}

bool TFieldDataLink::Edit()
{
    if (CanModify()) TDataLink::Edit();
    return Editing();
}

void TFieldDataLink::Modified()
{
    modified_ = true;
}

void TFieldDataLink::Reset()
{
    modified_ = false;
    if (OnDataChange) OnDataChange();
}

void TFieldDataLink::ActiveChanged()
{
    try {
        UpdateField();
    } catch (...) {
        // Clearing fieldOf_ as well makes the next Field() call search again. The control still
        // hears of the activation before the exception goes on.
        field_ = nullptr;
        fieldOf_ = nullptr;
        if (OnActiveChange) OnActiveChange();
        throw;
    }
    if (OnActiveChange) OnActiveChange();
}

void TFieldDataLink::EditingChanged()
{
    if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::FocusControl(TField** Field)
{
    if (Field && *Field && *Field == this->Field()) {
        *Field = nullptr;
        if (OnFocusControl) OnFocusControl();
    }
}

void TFieldDataLink::LayoutChanged()
{
    UpdateField();
}

void TFieldDataLink::RecordChanged(TField* Field)
{
    // A null field stands for the whole record. Either way the control is about to show the
    // dataset's value, so its own pending change is dropped.
    if (Field == nullptr || Field == this->Field()) {
        modified_ = false;
        if (OnDataChange) OnDataChange();
    }
}

void TFieldDataLink::UpdateData()
{
    if (modified_) {
        if (Field() && OnUpdateData) OnUpdateData();
        // Reached only when OnUpdateData returns; if it throws, the change stays marked and the
        // next UpdateRecord tries it again.
        modified_ = false;
    }
}

} // namespace kastelo
