#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include <QCloseEvent>

MainWindow::MainWindow(QWidget* parent, bool)
    : QMainWindow(parent)
{
    ui = new Ui_MainWindow;
    ui->setupUi(this);
}

MainWindow::~MainWindow() { delete ui; }

void MainWindow::closeEvent(QCloseEvent* event)
{
    closing = true;
    event->accept();
}
