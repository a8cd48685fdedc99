#include "app/startup.h"

#include "app/mainwindow.h"

#include <QApplication>

int regtoolsMain(int argc, char** argv)
{
    QApplication app(argc, argv);
    MainWindow w(nullptr, false);
    w.show();
    return app.exec();
}
