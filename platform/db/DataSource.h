#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

class TDataLink;

// Connects data-aware controls (through their links) to a dataset.
class TDataSource
{
public:
    TDataSource() = default;
    explicit TDataSource(TDataSet* DataSet) { SetDataSet(DataSet); }
    ~TDataSource();
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    TDataSet* DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet* DataSet);
    TDataSetState State() const { return state_; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool V);
    bool AutoEdit() const { return autoEdit_; }
    void SetAutoEdit(bool V) { autoEdit_ = V; }
    void Edit(); // puts the dataset into edit mode when AutoEdit allows it

    std::function<void(TDataSource&)> OnStateChange;
    std::function<void(TDataSource&, TField*)> OnDataChange; // field null for a record change
    std::function<void(TDataSource&)> OnUpdateData;

    // Called by the dataset.
    void DataEvent(TDataEvent Event, intptr_t Info);

    void AddLink(TDataLink* L);
    void RemoveLink(TDataLink* L);
    const std::vector<TDataLink*>& Links() const { return links_; }

private:
    void UpdateState();
    void NotifyLinks(TDataEvent Event, intptr_t Info);

    TDataSet* dataSet_ = nullptr;
    TDataSetState state_ = TDataSetState::dsInactive;
    bool enabled_ = true;
    bool autoEdit_ = true;
    std::vector<TDataLink*> links_;
};

// The link of a data-aware control to a data source. Derived classes override the
// notifications they care for.
class TDataLink
{
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* S);
    TDataSet* DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }
    bool Active() const { return active_; }
    bool Editing() const { return editing_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool V);
    int BufferCount() const { return bufferCount_; }
    void SetBufferCount(int N);

    // The record window: BufferCount consecutive records of the dataset's current order (an
    // inserted record counts at its place) that hold the current one. Nothing is copied; the
    // window is a position and a count.
    int FirstRecord() const { return first_; } // dataset position of buffer row 0
    int ActiveRecord() const;                  // buffer row of the current record
    int RecordCount() const;                   // records in the window
    // Makes the fields show buffer row Row (reading only); -1 or ActiveRecord() shows the current
    // record again.
    void SetActiveRecord(int Row);
    // Moves the dataset by Distance records; the link's own notifications see MovingDataSet().
    int MoveBy(int Distance);
    bool MovingDataSet() const { return moving_; }
    // Moves the window by Delta records without moving the dataset; the current record stays
    // inside it and the window inside the records.
    void MoveWindow(int Delta);
    // Brings the window to the current record after changes it was not told about (the link
    // was locked): the current record keeps its buffer row where it can.
    void SyncWindow() { FollowCursor(true); }
    // Rows of the dataset with an inserted record, and the current one's position among them.
    int DataSetRows() const;
    int DataSetPosition() const;
    bool Edit();         // enters edit mode through the data source; true when editing then
    void UpdateRecord(); // asks the owner to write pending changes (UpdateData)

    // Ignored notifications while held (the grid's link lock).
    int Locked() const { return locked_; }
    void Lock() { ++locked_; }
    void Unlock()
    {
        if (locked_ > 0) --locked_;
    }

    // Called by the data source.
    void Notify(TDataEvent Event, intptr_t Info);
    void UpdateActive();
    void UpdateEditing();

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int Distance)
    {
        (void)Distance;
        DataSetChanged();
    }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField** Field) { (void)Field; }
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* Field) { (void)Field; }
    virtual void UpdateData() {}

private:
    TDataSource* dataSource_ = nullptr;
    bool active_ = false;
    bool editing_ = false;
    bool readOnly_ = false;
    bool updating_ = false;
    int bufferCount_ = 1;
    int locked_ = 0;
    int first_ = 0;
    bool moving_ = false;
    int shownRow_ = -1; // buffer row the fields show, -1 = the current one
    std::unique_ptr<TDataSet::TRowScope> rowScope_;

    // Keeps the current record inside the window; returns how far the window moved.
    int FollowCursor(bool KeepActiveRow);
};

// The link of a control that edits one field.
class TFieldDataLink : public TDataLink
{
public:
    const std::string& FieldName() const { return fieldName_; }
    void SetFieldName(std::string_view Name);
    // The linked field, looked up again by name once the dataset has freed fields (a reload
    // rebuilds them), so the link never hands out a freed one.
    TField* Field() const;
    bool CanModify() const;
    bool Edit();     // as TDataLink::Edit, for this field
    void Modified(); // the control's text changed
    void Reset();    // throws away the control's change (shows the field again)
    bool IsModified() const { return modified_; }

    std::function<void()> OnDataChange; // show the field's value
    std::function<void()> OnEditingChange;
    std::function<void()> OnUpdateData; // write the control's value into the field
    std::function<void()> OnActiveChange;
    std::function<void()> OnFocusControl; // take the focus

protected:
    void ActiveChanged() override;
    void EditingChanged() override;
    void FocusControl(TField** Field) override;
    void LayoutChanged() override;
    void RecordChanged(TField* Field) override;
    void UpdateData() override;

private:
    void UpdateField();

    std::string fieldName_;
    mutable TField* field_ = nullptr;
    mutable const TDataSet* fieldOf_ = nullptr; // the dataset field_ was found in
    mutable uint64_t fieldsVersion_ = 0;        // and its FieldListStamp then
    bool modified_ = false;
};

} // namespace kastelo
