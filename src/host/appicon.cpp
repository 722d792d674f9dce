/*
 * Gathers a folder's PNG images into one icon and sets it application-wide.
 */
#include "appicon.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

QIcon loadAppIcon(const QString& folder) {
  QIcon icon;
  const QDir dir(folder);
  for (const QString& name : dir.entryList({QStringLiteral("*.png")}, QDir::Files)) {
    const QPixmap image(dir.filePath(name));
    // A file that fails to decode is skipped; the rest still count.
    if (!image.isNull()) icon.addPixmap(image);
  }
  return icon;
}

void installAppIcon(const QString& folder) {
  const QIcon icon = loadAppIcon(folder);
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
}
