/*
 * Builds named commands on QAction. A triggered QAction and a direct call both go through Execute,
 * which refreshes the state before it runs the handler.
 */
#include "platform/vcl/ActionList.h"

#include "platform/vcl/Application.h"

namespace kastelo::vcl
{

TAction::TAction(TActionList& List, const std::string& Name, const QString& Caption)
    : name_(Name), action_(new QAction(Caption, List.Owner()))
{
    action_->setObjectName(QString::fromStdString(Name));
    action_->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action_, &QAction::triggered, action_, Guarded([this] { Execute(); }));
}

bool TAction::Execute()
{
    // The update handler may disable the command, so the enabled test has to follow it.
    Update();
    if (!action_->isEnabled() || !OnExecute) return false;
    OnExecute(*this);
    return true;
}

TAction& TActionList::Add(const std::string& Name, const QString& Caption)
{
    items_.push_back(std::make_unique<TAction>(*this, Name, Caption));
    return *items_.back();
}

TAction* TActionList::Find(const std::string& Name) const
{
    // Add accepts duplicate names; the one added first is found.
    for (const auto& a : items_)
        if (a->Name() == Name) return a.get();
    return nullptr;
}

void TActionList::UpdateAll()
{
    for (const auto& a : items_)
        a->Update();
}

} // namespace kastelo::vcl
