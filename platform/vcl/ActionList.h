#pragma once
#include <QAction>
#include <QKeySequence>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kastelo::vcl
{

class TActionList;

// A command shared by menus, tool bars and short cuts: caption, short cut, hint, image index,
// enabled, checked and visible state, an execute handler and an update handler that sets the
// state before the command is shown or run.
class TAction
{
public:
    TAction(TActionList& List, const std::string& Name, const QString& Caption);
    TAction(const TAction&) = delete;
    TAction& operator=(const TAction&) = delete;

    const std::string& Name() const { return name_; }
    QAction* Action() const { return action_; }

    QString Caption() const { return action_->text(); }
    void SetCaption(const QString& C) { action_->setText(C); }
    QString Hint() const { return action_->toolTip(); }
    void SetHint(const QString& H)
    {
        action_->setToolTip(H);
        action_->setStatusTip(H);
    }
    QKeySequence ShortCut() const { return action_->shortcut(); }
    void SetShortCut(const QKeySequence& K) { action_->setShortcut(K); }
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int I) { imageIndex_ = I; }
    bool Enabled() const { return action_->isEnabled(); }
    void SetEnabled(bool V) { action_->setEnabled(V); }
    bool Checked() const { return action_->isChecked(); }
    void SetChecked(bool V)
    {
        action_->setCheckable(true);
        action_->setChecked(V);
    }
    bool Visible() const { return action_->isVisible(); }
    void SetVisible(bool V) { action_->setVisible(V); }
    int Tag = 0;

    std::function<void(TAction&)> OnExecute;
    std::function<void(TAction&)> OnUpdate;

    // Runs the update handler, then the execute handler when the command stays enabled; true
    // when it ran.
    bool Execute();
    void Update()
    {
        if (OnUpdate) OnUpdate(*this);
    }

private:
    std::string name_;
    QAction* action_;
    int imageIndex_ = -1;
};

// The commands of one window; their QActions belong to the window.
class TActionList
{
public:
    explicit TActionList(QObject* Owner) : owner_(Owner) {}
    TAction& Add(const std::string& Name, const QString& Caption);
    TAction* Find(const std::string& Name) const;
    // Runs every update handler.
    void UpdateAll();
    QObject* Owner() const { return owner_; }
    const std::vector<std::unique_ptr<TAction>>& Items() const { return items_; }

private:
    QObject* owner_;
    std::vector<std::unique_ptr<TAction>> items_;
};

} // namespace kastelo::vcl
