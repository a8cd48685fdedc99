#pragma once

#include <QDialog>

class Ui_AuthWindow;

// The login dialog: user name and password for the database connections.
// "OK" hands them to the main window, which stores them and opens COD and SMO.
class AuthWindow : public QDialog
{
    Q_OBJECT

    friend struct MainWindowProbe;

public:
    explicit AuthWindow(QWidget* parent = nullptr);
    ~AuthWindow() override;

public slots:
    void onPressOK();

private:
    Ui_AuthWindow* ui = nullptr;
};
