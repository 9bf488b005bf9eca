/*
 * Turns a file name into an icon in two steps: the name's MIME type gives an icon name, which is
 * then looked up in the desktop theme with ever more general fallbacks.
 */
#include "platform/vcl/ShellIcons.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>

namespace kastelo::vcl
{

QString ShellIconName(const std::string& FileName)
{
    static const QMimeDatabase db;
    const QMimeType type =
        db.mimeTypeForFile(QString::fromStdString(FileName), QMimeDatabase::MatchExtension);
    return type.iconName();
}

QIcon ShellIcon(const QString& IconName)
{
    QIcon icon = QIcon::fromTheme(IconName);
    // A name without a dash is its own kind: "folder" leads to "folder-x-generic".
    if (icon.isNull()) {
        // "image-png" -> "image-x-generic", the theme's icon for the whole kind.
        const QString kind = IconName.section('-', 0, 0);
        icon = QIcon::fromTheme(kind + "-x-generic");
    }
    if (icon.isNull()) icon = QIcon::fromTheme("text-x-generic");
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return icon;
}

} // namespace kastelo::vcl
