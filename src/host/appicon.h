// The executable's own icon, packed into it as a Qt resource in the sizes
// that title bars, task switchers and docks ask for.
#pragma once

#include <QIcon>
#include <QString>

inline constexpr const char* kAppIconFolder = ":/kavelt/icon";

// Every image of the folder that loads; a null icon when none does.
QIcon loadAppIcon(const QString& folder = QString::fromLatin1(kAppIconFolder));

// Makes the icon the default of every window without one of its own. When
// it cannot be loaded the windows keep the system's and start-up goes on.
void installAppIcon(const QString& folder = QString::fromLatin1(kAppIconFolder));
