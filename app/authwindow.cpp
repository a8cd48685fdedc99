#include "app/authwindow.h"

#include "app/mainwindow.h"

#include "ui_authwindow.h"

AuthWindow::AuthWindow(QWidget* parent)
    : QDialog(parent)
{
    ui = new Ui_AuthWindow;
    ui->setupUi(this);
    connect(ui->pb_OK, SIGNAL(clicked()), this, SLOT(onPressOK()));
}

AuthWindow::~AuthWindow() { delete ui; }

void AuthWindow::onPressOK()
{
    const std::string user = ui->le_User->text().toUtf8().toStdString();
    const std::string pwd = ui->le_password->text().toUtf8().toStdString();
    // Hidden before connecting: a rejected COD login shows the dialog again,
    // with what was typed.
    hide();
    if (auto* window = qobject_cast<MainWindow*>(parentWidget())) {
        window->setAuthData(user, pwd);
        // Every configured connection, so that each tab works at once.
        window->connectConfigured(user, pwd);
    }
}
