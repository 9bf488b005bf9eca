#pragma once
// The text of a message box as the user reads it.
#include <QDialog>
#include <QPlainTextEdit>
#include <string>

namespace kastelo::test
{

inline std::string MessageText(QDialog& Box)
{
    auto* text = Box.findChild<QPlainTextEdit*>("MsgText");
    return text ? text->toPlainText().toStdString() : std::string();
}

} // namespace kastelo::test
