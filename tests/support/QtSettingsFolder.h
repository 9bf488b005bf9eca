#pragma once
// Header-only: Qt's own settings (QtProject.conf, which a file dialog writes as it ends and Qt at
// the program's end) go to a folder of the test program, which outlives every Qt object. Else Qt
// would keep the XDG_CONFIG_HOME it met first, a test's folder, and make it again once it is gone.
#include <QSettings>
#include <QString>

#include "tests/support/ProcessFolder.h"

namespace kastelo::test
{

inline void PinQtSettingsFolder()
{
    const QString path = QString::fromStdString((ProcessFolder() / "config").string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
}

} // namespace kastelo::test
