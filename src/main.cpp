#include <QApplication>
#include <QWebEngineView>

#include "kavelt/build_settings.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle("KAVELTROPellarine");
  view.resize(1280, 820);
  view.setHtml("<!doctype html><meta charset=utf-8><title>KAVELTRO-CN</title>");
  view.show();
  return app.exec();
}
