/*
 * Checks the main window's start state, busy mode, toggles, file pickers and close handling. Tests
 * reach the window's internal members through MainWindowProbe. Each test builds a fresh MainWindow
 * after init has deleted config.ini, so the window reads only what that test wrote into the
 * temporary directory. The Clock is pinned in some tests and reset in cleanup. Pickers block in a
 * file dialog's own event loop, so answerNextFileDialog arms a timer before the click that finds
 * the dialog and accepts or cancels it. The close test runs the application event loop, with a
 * watchdog that quits it.
 */
#include "app/authwindow.h"
#include "app/mainwindow.h"
#include "model/clock.h"
#include "support/testwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

// Gives the tests the window's internal state and helpers by name. Accessors that return
// references (the message box, the two path strings) let a test read or change the window's own
// copy, not a snapshot.
struct MainWindowProbe
{
    static QMessageBox& box(MainWindow& w) { return w.messageBox; }
    static AuthWindow* auth(MainWindow& w) { return w.authWindow; }
    static bool closing(MainWindow& w) { return w.closing; }
    static std::string& excelPath(MainWindow& w) { return w.excelPath; }
    static std::string& listFilePath(MainWindow& w) { return w.listFilePath; }
    // busyControls returns the widgets that busy mode switches off; busyMode compares their names
    // and order with kBusyNames.
    static QList<QWidget*> busy(MainWindow& w) { return w.busyControls(); }
    static void disable(MainWindow& w) { w.disableButtons(); }
    static void enable(MainWindow& w) { w.enableButtons(); }
    // Forwards to transformPeolpleUID under the name it has in MainWindow; peopleUid checks its
    // splitting.
    static std::string uid(MainWindow& w, const std::string& s) { return w.transformPeolpleUID(s); }
    static std::string pickFile(MainWindow& w) { return w.pickFile(); }
};
using P = MainWindowProbe;

namespace {

// A widget of the form by its object name.
template <class T>
T* W(MainWindow& w, const char* name)
{
    // Finds the form's widget by object name through TestWindow::child, typed as T so the test can
    // call its own getters.
    return TestWindow::child<T>(&w, name);
}

// The exact names, in order, that busyControls must return; busyMode compares the whole list, so
// adding or reordering a busy control means changing this list.
const QStringList kBusyNames = {
    "pb_processExcel", "pb_DN",         "pb_PROF",        "pb_Start",       "pb_GetReport",
    "pb_GetInfo",      "cb_Report",     "pb_exportReportToCSV", "pb_PrintReport", "pb_ExportK",
    "pb_ExportKL",     "pb_AttachReq",  "pb_AttachDetach", "pb_AttGo",      "pb_AttachSync",
    "gb_AtachSingle",  "pb_ExportCases", "pb_DNStat",     "pb_FindOips"};

// Answers the next file dialog: picks path, or cancels when path is empty.
// It waits a few ticks after the dialog shows, so that the dialog's own event
// loop is running when the answer comes.
void answerNextFileDialog(const QString& path)
{
    // The timer has no parent and deletes itself with deleteLater once it has answered; until then
    // it keeps ticking every 10 ms.
    auto* timer = new QTimer;
    timer->setInterval(10);
    // The count lives in a shared_ptr because the lambda is not mutable, so a plain captured int
    // could not be incremented; every copy of the lambda shares the one counter.
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, path, ticks] {
        QFileDialog* dialog = nullptr;
        // Takes the last visible QFileDialog among the top-level widgets; hidden dialogs left over
        // from earlier picks are skipped.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible())
                dialog = d;
        // The count rises only on ticks that find a visible dialog, because the increment is
        // short-circuited otherwise; the third such tick, about 30 ms after the dialog shows,
        // gives the answer.
        if (!dialog || ++*ticks < 3)
            return;
        // Stops before answering, so a dialog opened later by the same test gets no stray answer
        // from this timer.
        timer->stop();
        timer->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            // The dialog leaves its name field alone while that has the focus.
            if (QWidget* focus = dialog->focusWidget())
                focus->clearFocus();
            // selectFile fills in the name, and accept then runs QFileDialog's own checks on it,
            // because accept is virtual.
            dialog->selectFile(path);
            static_cast<QDialog*>(dialog)->accept();
            if (dialog->isVisible()) // refused: fail the comparison rather than hang
                dialog->reject();
        }
    });
    // Must be started before the click, since the click does not return until the dialog is
    // closed.
    timer->start();
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The working directory from before initTestCase, restored in cleanupTestCase.
    QString oldCwd;

    // Truncates any earlier config.ini. A failed open ends only this helper, through QVERIFY's
    // return, while the calling test goes on and fails at its own checks.
    void writeConfig(const QByteArray& text)
    {
        QFile f(dir.filePath(QStringLiteral("config.ini")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Relative paths the window writes land in the temporary directory while the tests run.
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        qputenv("USER", "clerk");
        // The window reads and writes its settings at this path instead of its default one.
        MainWindow::setConfigPath(dir.filePath(QStringLiteral("config.ini")));
    }
    void cleanupTestCase()
    {
        // Clears the static config path so nothing after the tests points into the deleted
        // temporary directory.
        MainWindow::setConfigPath(QString());
        QDir::setCurrent(oldCwd);
    }
    // Each test starts without config.ini; those that need one write it before building the
    // window.
    void init() { QFile::remove(dir.filePath(QStringLiteral("config.ini"))); }
    // Undoes Clock::setFixed, so a pinned day does not leak into the next test.
    void cleanup() { Clock::reset(); }

    // Without config.ini: the login dialog, no federal choices, no Editor tab,
    // and the start state the constructor gives the form.
    void constructionWithoutConfig()
    {
        MainWindow w;
        QVERIFY(P::auth(w)->isVisible());
        QVERIFY(!W<QProgressBar>(w, "progressBar")->isEnabled());
        QCOMPARE(P::box(w).textInteractionFlags(), Qt::TextSelectableByMouse);
        QVERIFY(P::box(w).parent() == nullptr);
        QVERIFY(!P::box(w).isVisible());
        QVERIFY(!W<QWidget>(w, "rb_FERZL")->isEnabled());
        QVERIFY(!W<QWidget>(w, "rb_EFERZL")->isEnabled());
        QVERIFY(!W<QWidget>(w, "rb_AttFerzl")->isEnabled());
        QVERIFY(!W<QWidget>(w, "tab_6")->isEnabled());
        // The Editor tab's own enabled state and the tab bar's enabled flag for its index are both
        // checked, because the two are separate properties.
        QVERIFY(!W<QTabWidget>(w, "tabWidget")->isTabEnabled(W<QTabWidget>(w, "tabWidget")->indexOf(W<QWidget>(w, "tab_6"))));
        // The filter field starts with the text "0", not empty.
        QCOMPARE(W<QLineEdit>(w, "le_filterField")->text(), QStringLiteral("0"));
        // The extended payment columns follow their unchecked box.
        for (QWidget* f : QList<QWidget*>{W<QLineEdit>(w, "le_ColDs1"), W<QLineEdit>(w, "le_ColProfil"), W<QLineEdit>(w, "le_ColUslok"),
                           W<QLineEdit>(w, "le_ColOsn"), W<QLineEdit>(w, "le_ColSnils")})
            QVERIFY2(!f->isEnabled(), qPrintable(f->objectName()));
        // Of the payment columns, le_ColDR stays usable with the extended box unchecked, and
        // le_ColSpolis stays disabled.
        QVERIFY(W<QLineEdit>(w, "le_ColDR")->isEnabled());
        QVERIFY(!W<QLineEdit>(w, "le_ColSpolis")->isEnabled());
        QCOMPARE(W<QLabel>(w, "l_state")->text(), QStringLiteral("IDLE"));
    }

    void defaultDatesOnAPinnedDay()
    {
        // With the day pinned at 2023-08-15, the report start is 1 January of that year, and every
        // other date field is the pinned day itself.
        Clock::setFixed(QDateTime(QDate(2023, 8, 15), QTime(9, 30)));
        MainWindow w;
        QCOMPARE(W<QDateEdit>(w, "de_ReportStart")->date(), QDate(2023, 1, 1));
        QCOMPARE(W<QDateEdit>(w, "de_ReportEnd")->date(), QDate(2023, 8, 15));
        QCOMPARE(W<QDateEdit>(w, "de_K")->date(), QDate(2023, 8, 15));
        QCOMPARE(W<QDateEdit>(w, "de_AttDate")->date(), QDate(2023, 8, 15));
        QCOMPARE(W<QDateEdit>(w, "de_AttDoctorDate")->date(), QDate(2023, 8, 15));
    }

    void federalChoicesAndEditor_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("info");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<bool>("editor");
        // The rows show the rules. The person choices need FerzlApiLink and FerzlApiKey. The
        // attach choice needs FerzlAttachementsApiLink and the key. The Editor tab follows
        // EditorEnabled, taken as true from either "true" or "1". With both links present but no
        // key, nothing is enabled.
        QTest::newRow("both links, no key") << QByteArray("FerzlApiLink=http://a\nFerzlAttachementsApiLink=http://b\n")
                                            << false << false << false;
        QTest::newRow("everything") << QByteArray("FerzlApiLink=http://a\nFerzlAttachementsApiLink=http://b\n"
                                                  "FerzlApiKey=k\nEditorEnabled=true\n")
                                    << true << true << true;
        QTest::newRow("person link only") << QByteArray("FerzlApiLink=http://a\nFerzlApiKey=k\n") << true << false
                                          << false;
        QTest::newRow("attachment link only")
            << QByteArray("FerzlAttachementsApiLink=http://b\nFerzlApiKey=k\nEditorEnabled=1\n") << false << true
            << true;
    }

    void federalChoicesAndEditor()
    {
        QFETCH(QByteArray, keys);
        QFETCH(bool, info);
        QFETCH(bool, attach);
        QFETCH(bool, editor);
        // "[%General]" is how QSettings writes its General section in an INI file, so the keys
        // below it are read at the top level.
        writeConfig("[%General]\n" + keys);
        MainWindow w;
        QCOMPARE(W<QWidget>(w, "rb_FERZL")->isEnabled(), info);
        QCOMPARE(W<QWidget>(w, "rb_EFERZL")->isEnabled(), info);
        QCOMPARE(W<QWidget>(w, "rb_AttFerzl")->isEnabled(), attach);
        QCOMPARE(W<QWidget>(w, "tab_6")->isEnabled(), editor);
    }

    void busyMode()
    {
        writeConfig("[%General]\nEditorEnabled=true\n"); // every control can be enabled
        MainWindow w;
        QStringList names;
        for (QWidget* c : P::busy(w))
            names << c->objectName();
        QCOMPARE(names, kBusyNames);

        W<QProgressBar>(w, "progressBar")->setMaximum(7);
        W<QProgressBar>(w, "progressBar")->setValue(3);
        // Entering busy mode twice is allowed; the later checks show that the second call changes
        // nothing.
        P::disable(w);
        P::disable(w);
        QCOMPARE(W<QLabel>(w, "l_state")->text(), QStringLiteral("PROCESSING"));
        QVERIFY(W<QProgressBar>(w, "progressBar")->isEnabled());
        QCOMPARE(W<QProgressBar>(w, "progressBar")->maximum(), 7); // left for the operation to set
        QCOMPARE(W<QProgressBar>(w, "progressBar")->value(), 3);
        for (QWidget* c : P::busy(w))
            QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
        // The rest stays usable.
        for (QWidget* c : QList<QWidget*>{W<QPushButton>(w, "pb_ValidateEnp"), W<QPushButton>(w, "pb_Filter"), W<QPushButton>(w, "pb_FilterReset"),
                           W<QPushButton>(w, "pb_getExcel"), W<QPushButton>(w, "pb_pickKList"), W<QTabWidget>(w, "tabWidget")})
            QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));

        P::enable(w); // one ends it, however many came before
        QCOMPARE(W<QLabel>(w, "l_state")->text(), QStringLiteral("IDLE"));
        QVERIFY(!W<QProgressBar>(w, "progressBar")->isEnabled());
        // Leaving busy mode puts the progress bar back to a range of 100 and a value of 0,
        // whatever the operation had set.
        QCOMPARE(W<QProgressBar>(w, "progressBar")->maximum(), 100);
        QCOMPARE(W<QProgressBar>(w, "progressBar")->value(), 0);
        for (QWidget* c : P::busy(w))
            QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
    }

    void toggles()
    {
        writeConfig("[%General]\nEditorEnabled=true\n");
        MainWindow w;
        w.show();
        const QList<QWidget*> extended = {W<QLineEdit>(w, "le_ColDs1"), W<QLineEdit>(w, "le_ColProfil"), W<QLineEdit>(w, "le_ColUslok"), W<QLineEdit>(w, "le_ColOsn"),
                                          W<QLineEdit>(w, "le_ColSnils")};
        // click toggles the box and emits its signals as a user's click would, so the window's
        // slot reacts at once.
        W<QCheckBox>(w, "cb_PayExtended")->click();
        for (QWidget* f : extended)
            QVERIFY2(f->isEnabled(), qPrintable(f->objectName()));
        // le_ColSpolis stays disabled even with the extended box checked.
        QVERIFY(!W<QLineEdit>(w, "le_ColSpolis")->isEnabled());
        W<QCheckBox>(w, "cb_PayExtended")->click();
        for (QWidget* f : extended)
            QVERIFY(!f->isEnabled());

        const QList<QWidget*> single = {W<QLineEdit>(w, "le_AttArea"), W<QLineEdit>(w, "le_AttDoctor"), W<QLineEdit>(w, "le_AttMo"), W<QLineEdit>(w, "le_AttSubDiv"),
                                        W<QWidget>(w, "cb_AttAreaType"), W<QWidget>(w, "cb_AttMethod"), W<QDateEdit>(w, "de_AttDate"), W<QDateEdit>(w, "de_AttDoctorDate")};
        // Checking the sync box disables every field of the single attachment; unchecking it
        // enables them again.
        W<QCheckBox>(w, "cb_AttSync")->click();
        for (QWidget* f : single)
            QVERIFY2(!f->isEnabled(), qPrintable(f->objectName()));
        W<QCheckBox>(w, "cb_AttSync")->click();
        for (QWidget* f : single)
            QVERIFY(f->isEnabled());

        QVERIFY(!W<QLineEdit>(w, "le_EWriteCoumn")->isEnabled());
        W<QCheckBox>(w, "cb_EWriteToSource")->click();
        QVERIFY(W<QLineEdit>(w, "le_EWriteCoumn")->isEnabled());

        QVERIFY(!W<QDateEdit>(w, "de_ALDate")->isEnabled());
        W<QCheckBox>(w, "cb_ALDate")->click();
        QVERIFY(W<QDateEdit>(w, "de_ALDate")->isEnabled());
        W<QCheckBox>(w, "cb_ALDate")->click();
        QVERIFY(!W<QDateEdit>(w, "de_ALDate")->isEnabled());
    }

    // The buttons open the picker; the path lands in the shared member and
    // its line edits, and a cancelled dialog empties both.
    void pickers()
    {
        writeConfig("[%General]\nEditorEnabled=true\n");
        // The names hold a space and Cyrillic letters, so the checks show that the path comes back
        // unchanged after it passes through std::string, which QString::fromStdString reads as
        // UTF-8.
        QFile list(dir.filePath(QStringLiteral("enp list.txt")));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.close();
        QFile book(dir.filePath(QStringLiteral("книга.xlsx")));
        QVERIFY(book.open(QIODevice::WriteOnly));
        book.close();
        const QString listPath = QFileInfo(list).absoluteFilePath();
        const QString bookPath = QFileInfo(book).absoluteFilePath();

        MainWindow w;
        w.show();

        // Armed before the click, which blocks until the dialog is answered.
        answerNextFileDialog(bookPath);
        W<QPushButton>(w, "pb_getExcel")->click();
        QCOMPARE(QString::fromStdString(P::excelPath(w)), bookPath);
        QCOMPARE(W<QLineEdit>(w, "le_excelFile")->text(), bookPath);
        QCOMPARE(W<QLineEdit>(w, "le_excelFilePay")->text(), bookPath);

        // Cancelling the payments picker empties the shared excelPath and le_excelFilePay, while
        // le_excelFile keeps the earlier path.
        answerNextFileDialog(QString());
        W<QPushButton>(w, "pb_pickPayExcel")->click();
        QCOMPARE(P::excelPath(w), std::string());
        QCOMPARE(W<QLineEdit>(w, "le_excelFilePay")->text(), QString());
        QCOMPARE(W<QLineEdit>(w, "le_excelFile")->text(), bookPath); // shown on the payments tab only

        answerNextFileDialog(listPath);
        W<QPushButton>(w, "pb_pickKList")->click();
        QCOMPARE(QString::fromStdString(P::listFilePath(w)), listPath);
        QCOMPARE(W<QLineEdit>(w, "le_KLFile")->text(), listPath);

        answerNextFileDialog(QString());
        W<QPushButton>(w, "pb_pickAList")->click();
        QCOMPARE(P::listFilePath(w), std::string());
        QCOMPARE(W<QLineEdit>(w, "le_ALFile")->text(), QString());
        QCOMPARE(W<QLineEdit>(w, "le_KLFile")->text(), listPath);

        answerNextFileDialog(listPath);
        // Calling pickFile directly also stores the chosen path in listFilePath.
        QCOMPARE(QString::fromStdString(P::pickFile(w)), listPath);
        QCOMPARE(QString::fromStdString(P::listFilePath(w)), listPath);
    }

    void kDate()
    {
        Clock::setFixed(QDateTime(QDate(2023, 8, 15), QTime(9, 30)));
        MainWindow w;
        // A valid yyyy-MM-dd string moves de_K. Each bad string below (month 13, dotted order,
        // empty, trailing text) leaves the date as it was.
        w.setKDate("2024-01-01");
        QCOMPARE(W<QDateEdit>(w, "de_K")->date(), QDate(2024, 1, 1));
        for (const char* bad : {"2024-13-01", "01.02.2024", "", "2024-1-1x"}) {
            w.setKDate(bad);
            QCOMPARE(W<QDateEdit>(w, "de_K")->date(), QDate(2024, 1, 1));
        }
    }

    void peopleUid()
    {
        MainWindow w;
        // A hyphen goes after characters 8, 12, 16 and 20, as far as the input reaches: 32
        // characters give the 8-4-4-4-12 form, 10 characters give "01234567-89", and empty input
        // stays empty.
        QCOMPARE(P::uid(w, "0123456789abcdef0123456789abcdef"), std::string("01234567-89ab-cdef-0123-456789abcdef"));
        QCOMPARE(P::uid(w, "0123456789"), std::string("01234567-89"));
        QCOMPARE(P::uid(w, ""), std::string());
    }

    // Closing sets the stop flag and ends the run even while the message box
    // is on screen; the destructor then writes config.ini.
    void closeStopsAndEndsTheRun()
    {
        const QString config = dir.filePath(QStringLiteral("config.ini"));
        {
            MainWindow w;
            w.show();
            P::box(w).setText(QStringLiteral("something to read"));
            P::box(w).show();
            bool stuck = false;
            // Posted with a zero delay so the close happens inside the event loop started below.
            QTimer::singleShot(0, &w, [&w] { w.close(); });
            // Watchdog: if closing does not end the loop within 10 s, it sets stuck and quits, so
            // the test fails instead of hanging.
            QTimer::singleShot(10000, qApp, [&stuck] {
                stuck = true;
                qApp->quit();
            });
            // exec returns only once the application quits, which the close has to bring about,
            // even though the message box is on screen.
            qApp->exec();
            QVERIFY2(!stuck, "the event loop went on after the main window closed");
            QVERIFY(P::closing(w));
            QVERIFY(!P::box(w).isVisible());
            // The config file does not exist yet while the window is alive.
            QVERIFY(!QFile::exists(config));
        }
        // The window's destructor, run at the end of the block, has written config.ini.
        QVERIFY(QFile::exists(config));
    }
};

// QTEST_MAIN makes a QApplication, which widgets need.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
