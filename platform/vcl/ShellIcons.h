#pragma once
#include <QIcon>
#include <QString>
#include <string>

namespace kastelo::vcl
{

// The desktop's icon for a kind of file: the name of the icon-theme icon of the file name's
// MIME type (guessed from the name alone; the file need not exist), e.g. "text-plain".
QString ShellIconName(const std::string& FileName);
// The theme icon of that name, else the theme's generic one of its kind, else the style's file
// icon: never a null icon.
QIcon ShellIcon(const QString& IconName);

} // namespace kastelo::vcl
