/*
 * Tests how MainWindow opens its database connections and reports failures. initTestCase registers
 * RecordingOdbcDriver under the QODBC name, installs FakeOci for the COD and SMO logins, points
 * the config file into a temporary directory and routes DayLog lines into `log`. MainWindowProbe
 * reads and sets the window's members directly, and parseOdbc splits each recorded connection
 * string so a test can check it key by key. OdbcRecord, FakeOci and `log` are shared by all tests,
 * so init resets them and removes config.ini before every test.
 */
#include "app/authwindow.h"
#include "app/connections.h"
#include "model/daylog.h"
#include "app/mainwindow.h"
#include "support/fakeoci.h"
#include "support/testwindow.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QtTest>

// Gives the tests direct access to MainWindow's message box, login dialog, the four database
// handles, the server names and the stored login, and to its disconnect calls.
struct MainWindowProbe
{
    static QMessageBox& box(MainWindow& w) { return w.messageBox; }
    static AuthWindow* auth(MainWindow& w) { return w.authWindow; }
    // Maps a name to a handle: "COD", "SMO" and "SMEV" pick their own, and any other text, a
    // misspelling included, yields dbPUOMP.
    static QSqlDatabase& db(MainWindow& w, const char* which)
    {
        const QByteArray n(which);
        return n == "COD" ? w.dbCOD : n == "SMO" ? w.dbSMO : n == "SMEV" ? w.dbSMEV : w.dbPUOMP;
    }
    // Sets all four server names at once without config.ini; the tests pass empty strings for the
    // connections they do not use.
    static void servers(MainWindow& w, const char* cod, const char* smo, const char* smev, const char* puomp)
    {
        w.serverCOD = cod;
        w.serverSMO = smo;
        w.serverSMEV = smev;
        w.serverPUOMP = puomp;
    }
    static std::string user(MainWindow& w) { return w.userName; }
    static std::string password(MainWindow& w) { return w.password; }
    // Runs the four disconnect calls in turn; codAndSmoAreSeparateConnections then checks that COD
    // and SMEV are closed.
    static void disconnectAll(MainWindow& w)
    {
        w.disconnectDB();
        w.disconnectSMEV();
        w.disconnectPUOMP();
        w.disconnectExcel();
    }
};
using P = MainWindowProbe;

namespace {

using TestWindow::savedPassword;

// A stand-in for Qt's ODBC driver that records the connection string it is
// given and opens or fails as told. A failure echoes what it was given, as a
// careless driver might, so that the tests see it kept out of sight.
struct OdbcRecord
{
    // A function-local static, so every driver instance QSqlDriverCreator makes and the tests read
    // one list; each open appends its connection string, and init clears it.
    static QStringList& opened()
    {
        static QStringList list;
        return list;
    }
    // Read by each open; set to true, every later open fails until init puts it back to false.
    static bool& fail()
    {
        static bool f = false;
        return f;
    }
};

// Result type whose queries never yield a row: every fetch fails, and size and affected rows are
// -1, meaning unknown.
class NoResult : public QSqlResult
{
public:
    explicit NoResult(const QSqlDriver* driver)
        : QSqlResult(driver)
    {
    }

protected:
    QVariant data(int) override { return QVariant(); }
    bool isNull(int) override { return true; }
    bool reset(const QString&) override { return false; }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    int size() override { return -1; }
    int numRowsAffected() override { return -1; }
};

// Registered under the QODBC name, so the SMEV and PUOMP connections MainWindow opens come here.
class RecordingOdbcDriver : public QSqlDriver
{
public:
    bool hasFeature(DriverFeature) const override { return false; }
    // The first argument is the whole ODBC connection string. It is recorded before the fail flag
    // is checked, so failed attempts are counted too.
    bool open(const QString& db, const QString&, const QString&, const QString&, int, const QString&) override
    {
        OdbcRecord::opened() << db;
        if (OdbcRecord::fail()) {
            // The database text ends with the full connection string, password included, which
            // lets the tests check that the window never shows or logs it.
            setLastError(QSqlError(QStringLiteral("QODBC3: Unable to connect"),
                                   QStringLiteral("[Fake][ODBC] Login failed: ") + db, QSqlError::ConnectionError,
                                   QStringLiteral("18456")));
            setOpenError(true);
            return false;
        }
        // Clears any earlier error, so a success right after a failure reports an empty error,
        // whose parts the window joins into two blanks.
        setLastError(QSqlError());
        setOpen(true);
        setOpenError(false);
        return true;
    }
    void close() override { setOpen(false); }
    // A new NoResult for each query made on the connection.
    QSqlResult* createResult() const override { return new NoResult(this); }
};

// Splits an ODBC connection string the way a driver manager does: key=value
// pairs separated by ";", a value in braces runs to its closing brace, and
// "}}" inside it stands for "}".
QList<QPair<QString, QString>> parseOdbc(const QString& s)
{
    // Each key and value in order. A malformed string gives one pair with a marker key
    // ("<broken>", "<unclosed>" or "<trailing>"), so a comparison against the expected list fails
    // and shows where.
    QList<QPair<QString, QString>> pairs;
    int i = 0;
    while (i < s.size()) {
        // Blanks and semicolons between pairs are skipped, so "DRIVER={x}; SERVER=y" yields SERVER
        // without its leading blank.
        while (i < s.size() && (s[i] == QLatin1Char(' ') || s[i] == QLatin1Char(';')))
            ++i;
        if (i >= s.size())
            break;
        // The key runs to the next '='. With none left, the rest of the string is reported as
        // broken.
        const int eq = s.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            return {{QStringLiteral("<broken>"), s.mid(i)}};
        const QString key = s.mid(i, eq - i).trimmed();
        i = eq + 1;
        QString value;
        // A braced value runs to its closing brace, taking ';' and '=' as plain text.
        if (i < s.size() && s[i] == QLatin1Char('{')) {
            ++i;
            for (;;) {
                if (i >= s.size())
                    return {{QStringLiteral("<unclosed>"), key}};
                if (s[i] == QLatin1Char('}')) {
                    // "}}" is one literal brace: "{a;b}}c}" yields a;b}c.
                    if (i + 1 < s.size() && s[i + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += s[i++];
            }
            // After the closing brace only ';' or the end may follow; "{x}y" is reported as
            // trailing text.
            if (i < s.size() && s[i] != QLatin1Char(';'))
                return {{QStringLiteral("<trailing>"), key}};
        } else {
            // An unbraced value runs to the next ';' or to the end and is not trimmed, so
            // "PWD=P@ss!}" keeps its brace and a value's own blanks survive.
            const int end = s.indexOf(QLatin1Char(';'), i);
            value = s.mid(i, end < 0 ? -1 : end - i);
            i = end < 0 ? s.size() : end;
        }
        pairs << qMakePair(key, value);
    }
    return pairs;
}

} // namespace

class TestConnections : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Path of config.ini in the temporary directory. init removes it, so a window starts with no
    // servers and no saved login unless the test calls writeConfig.
    QString config;
    // DayLog lines seen since the last init, minus those the sink filters out.
    std::vector<std::string> log;

    // Replaces the whole file, so each call sets the configuration in full.
    void writeConfig(const QByteArray& text)
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // True if any captured line contains `text` as a substring.
    bool logMentions(const QString& text) const
    {
        for (const std::string& l : log)
            if (QString::fromStdString(l).contains(text))
                return true;
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Relative files the window writes land in the temporary directory.
        QDir::setCurrent(dir.path());
        config = dir.filePath(QStringLiteral("config.ini"));
        MainWindow::setConfigPath(config);
        // The same name the tests pass to savedPassword when they write a saved login.
        qputenv("USER", "clerk");
        QSqlDatabase::registerSqlDriver(QStringLiteral("QODBC"), new QSqlDriverCreator<RecordingOdbcDriver>);
        FakeOci::install();
        // The reference-file reader's and the report list's lines at
        // construction are not ours.
        DayLog::setSink([this](const std::string& l) {
            // rfind with position 0 only matches at the start, so this drops lines that begin with
            // "Added report scripts:".
            if (l.find("F032") == std::string::npos && l != "::loadReportScriptsList()"
                && l.rfind("Added report scripts:", 0) != 0)
                log.push_back(l);
        });
    }
    void cleanupTestCase()
    {
        // An empty sink and path, so nothing points back into this object once the tests end.
        DayLog::setSink({});
        MainWindow::setConfigPath(QString());
    }
    void init()
    {
        QFile::remove(config);
        OdbcRecord::opened().clear();
        OdbcRecord::fail() = false;
        // Installed again because missingOracleDriver uninstalls it.
        FakeOci::install();
        FakeOci::reset();
        log.clear();
    }

    // Values with ';', '{', '}', '=', non-ASCII letters, an empty string and surrounding blanks;
    // each must come back whole.
    void bracesKeepValuesWhole_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pwd");
        QTest::newRow("semicolon and brace") << "srz01" << "operator" << "p;w}d;UID=sa;PWD=x";
        QTest::newRow("braces everywhere") << "srv}{;x" << "{op}" << "}}{{}";
        QTest::newRow("brace inside, unquoted") << "srz01" << "op}x" << "P@ss!w}rd=1";
        QTest::newRow("Cyrillic") << "сервер\\SQL" << "Оператор" << "пароль;1";
        QTest::newRow("empty") << "" << "" << "";
        QTest::newRow("blanks") << " s " << " u " << " p ";
    }

    // Server, user and password reach the driver unchanged, and nothing in
    // them can add a key to the connection string.
    void bracesKeepValuesWhole()
    {
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, pwd);
        MainWindow w;
        const std::string s = server.toStdString();
        // COD and SMO stay empty, so only the two ODBC connections are opened.
        P::servers(w, "", "", s.c_str(), s.c_str());
        w.connectSMEV(user.toStdString(), pwd.toStdString());
        w.connectPUOMP(user.toStdString(), pwd.toStdString());
        QCOMPARE(OdbcRecord::opened().size(), 2);

        // Parsing the recorded string proves the quoting. With the first row, the password
        // "p;w}d;UID=sa;PWD=x" has to come back as one PWD value, with no second UID or PWD pair.
        const QList<QPair<QString, QString>> smev = parseOdbc(OdbcRecord::opened().at(0));
        const QList<QPair<QString, QString>> smevExpected = {
            {"DRIVER", "SQL Server"}, {"SERVER", server},    {"Encrypt", "no"}, {"Trusted_connection", "no"},
            {"Integrated Security", "false"}, {"DATABASE", "SRZ"}, {"UID", user},  {"PWD", pwd}};
        QCOMPARE(smev, smevExpected);
        const QList<QPair<QString, QString>> puomp = parseOdbc(OdbcRecord::opened().at(1));
        const QList<QPair<QString, QString>> puompExpected = {
            {"DRIVER", "SQL Server"}, {"SERVER", server}, {"DATABASE", "PUOMP_DATA_YK"}, {"UID", user}, {"PWD", pwd}};
        QCOMPARE(puomp, puompExpected);
        QVERIFY(P::db(w, "SMEV").isOpen());
        QVERIFY(P::db(w, "PUOMP").isOpen());
    }

    // Plain values go in as they are; only a value that would break the
    // string is quoted.
    void connectionStringText()
    {
        // SMEV's string has a blank after the driver's ';' and PUOMP's has none. The password
        // "a;b}c" holds a ';', so it is braced and its '}' doubled.
        QCOMPARE(Connections::smevConnectionString("srz", "op", "a;b}c"),
                 std::string("DRIVER={SQL Server}; SERVER=srz;Encrypt=no;Trusted_connection=no;"
                             "Integrated Security=false;DATABASE=SRZ;UID=op;PWD={a;b}}c}"));
        // "P@ss!}" has no ';' and does not start with '{' or a blank, so it stays bare; parseOdbc
        // reads it back whole.
        QCOMPARE(Connections::puompConnectionString("p\\inst", "op", "P@ss!}"),
                 std::string("DRIVER={SQL Server};SERVER=p\\inst;DATABASE=PUOMP_DATA_YK;UID=op;PWD=P@ss!}"));
        // A leading '{' or blank forces braces; an empty value stays empty rather than becoming
        // "{}".
        QCOMPARE(Connections::odbcValue("{x"), std::string("{{x}"));
        QCOMPARE(Connections::odbcValue(" x"), std::string("{ x}"));
        QCOMPARE(Connections::odbcValue(""), std::string());
    }

    // Success replaces the box's text with the blanks of an empty error and
    // leaves it hidden; a failure shows the error and its code, never the
    // password or the connection string.
    void odbcOutcomeInTheMessageBox()
    {
        MainWindow w;
        P::servers(w, "", "", "srz01", "puomp01");
        P::box(w).setText(QStringLiteral("earlier"));
        // The error parts are joined with blanks, so an empty error reads as two blanks and
        // overwrites "earlier".
        w.connectSMEV("operator", "secret;pw");
        QCOMPARE(P::box(w).text(), QStringLiteral("  ")); // blank, blank
        QVERIFY(!P::box(w).isVisible());

        // While a failure is on screen, a later success leaves it readable.
        P::box(w).setText(QStringLiteral("COD failed"));
        P::box(w).show();
        w.connectSMEV("operator", "secret;pw");
        QCOMPARE(P::box(w).text(), QStringLiteral("COD failed"));
        P::box(w).hide();

        OdbcRecord::fail() = true;
        w.connectPUOMP("operator", "secret;pw");
        QVERIFY(!P::db(w, "PUOMP").isOpen());
        QVERIFY(P::box(w).isVisible());
        const QString text = P::box(w).text();
        // Database text, driver text and native code joined by blanks. The connection string the
        // driver echoed is not there; savedLoginFailureLogged shows it replaced by "***".
        QVERIFY2(text.startsWith(QStringLiteral("[Fake][ODBC] Login failed: ")), qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral(" QODBC3: Unable to connect 18456")));
        QVERIFY(!text.contains(QStringLiteral("secret")));
        QVERIFY(!text.contains(QStringLiteral("PWD")));
        // A failure in a window a clerk sees is only shown, not logged.
        QVERIFY(log.empty());
    }

    void overlongConnectionStringIsRefused()
    {
        MainWindow w;
        P::servers(w, "", "", "srz01", "");
        // 4096 characters of password alone exceed what the driver takes, so the driver is never
        // called.
        const std::string pwd(4096, 'x');
        w.connectSMEV("operator", pwd);
        QVERIFY(OdbcRecord::opened().isEmpty());
        QVERIFY(!P::db(w, "SMEV").isOpen());
        QVERIFY(P::box(w).isVisible());
        QVERIFY(P::box(w).text().contains(QStringLiteral("too long")));
        QVERIFY(!P::box(w).text().contains(QStringLiteral("xxx")));
        QVERIFY(logMentions(QStringLiteral("SMEV DB is not connected")));
        QVERIFY(!logMentions(QStringLiteral("xxx")));

        // The longest string the driver takes still goes through.
        const std::string fits(4095 - Connections::smevConnectionString("srz01", "operator", "").size(), 'y');
        w.connectSMEV("operator", fits);
        QCOMPARE(OdbcRecord::opened().size(), 1);
    }

    // COD rejects the login with 1017: the day log line, the message box, and
    // the login dialog again with what was typed. SMO is tried as well.
    void dialogLoginRejectedByCod()
    {
        // Four servers but no saved login, so the dialog is shown at construction and nothing is
        // opened yet.
        writeConfig("[%General]\nServerCOD=cod.local\nServerSMO=smo.local\nServerSMEV=srz\nServerPUOMP=puomp\n");
        FakeOci::failOpen(QStringLiteral("cod.local"), QStringLiteral("1017"),
                          QStringLiteral("ORA-01017: invalid username/password; logon denied"));
        MainWindow w;
        AuthWindow* dialog = P::auth(w);
        QVERIFY(dialog->isVisible());
        QVERIFY(FakeOci::logins().isEmpty());

        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("le_User"));
        auto* pass = dialog->findChild<QLineEdit*>(QStringLiteral("le_password"));
        QTest::keyClicks(user, QStringLiteral("operator"));
        QTest::keyClicks(pass, QStringLiteral("wrong;pw"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("pb_OK")), Qt::LeftButton);

        // The typed login is kept even though COD refused it.
        QCOMPARE(P::user(w), std::string("operator"));
        QCOMPARE(P::password(w), std::string("wrong;pw"));
        QCOMPARE(log.size(), size_t(1));
        // The log line is "::", the error text, " Unable to logon code:" and the native code.
        QCOMPARE(QString::fromStdString(log[0]),
                 QStringLiteral("::ORA-01017: invalid username/password; logon denied Unable to logon code:1017"));
        QVERIFY(P::box(w).isVisible());
        QVERIFY(dialog->isVisible());
        QCOMPARE(user->text(), QStringLiteral("operator"));
        QCOMPARE(pass->text(), QStringLiteral("wrong;pw"));

        const QList<FakeOci::Login> logins = FakeOci::logins();
        // The COD failure does not stop the SMO attempt; both use the ORACLE database name and the
        // typed login.
        QCOMPARE(logins.size(), 2);
        QCOMPARE(logins[0].host, QStringLiteral("cod.local"));
        QCOMPARE(logins[1].host, QStringLiteral("smo.local"));
        for (const FakeOci::Login& l : logins) {
            QCOMPARE(l.database, QStringLiteral("ORACLE"));
            QCOMPARE(l.user, QStringLiteral("operator"));
            QCOMPARE(l.password, QStringLiteral("wrong;pw"));
        }
        QVERIFY(!P::db(w, "COD").isOpen());
        QVERIFY(P::db(w, "SMO").isOpen());
        // The dialog's login opens every configured connection, the regional
        // register and the cases database included, with what was typed.
        QCOMPARE(OdbcRecord::opened().size(), 2);
        // The ';' in the password forces braces in both ODBC strings.
        for (const QString& s : OdbcRecord::opened())
            QVERIFY2(s.endsWith(QStringLiteral("UID=operator;PWD={wrong;pw}")), qPrintable(s));
        QVERIFY(P::db(w, "SMEV").isOpen());
        QVERIFY(P::db(w, "PUOMP").isOpen());
        // The COD failure stays on screen: the later successes do not hide it.
        QVERIFY(P::box(w).text().startsWith(QStringLiteral("ORA-01017")));
    }

    // A dialog login with no COD or SMO server: SMEV and PUOMP open at once;
    // a failing one shows its text as at start.
    void dialogLoginOpensRegisterAndCases()
    {
        // Only ODBC servers, so FakeOci sees no login and both connections open as soon as OK is
        // pressed.
        writeConfig("[%General]\nServerSMEV=srz\nServerPUOMP=puomp\n");
        MainWindow w;
        AuthWindow* dialog = P::auth(w);
        QVERIFY(dialog->isVisible());
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("le_User")), QStringLiteral("operator"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("le_password")), QStringLiteral("pw"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("pb_OK")), Qt::LeftButton);
        // A login with no failure closes the dialog.
        QVERIFY(!dialog->isVisible());
        QVERIFY(FakeOci::logins().isEmpty());
        QCOMPARE(OdbcRecord::opened().size(), 2);
        QVERIFY(P::db(w, "SMEV").isOpen());
        QVERIFY(P::db(w, "PUOMP").isOpen());
        QVERIFY(!P::box(w).isVisible());

        // A second login whose cases server refuses: shown, the register reopened.
        P::box(w).hide();
        OdbcRecord::opened().clear();
        // The flag fails every open, so both connections are attempted again and fail; the count
        // of two shows the repeat login retries the register as well.
        OdbcRecord::fail() = true;
        dialog->show();
        // The dialog kept the typed login, so OK alone repeats it.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("pb_OK")), Qt::LeftButton);
        QCOMPARE(OdbcRecord::opened().size(), 2);
        QVERIFY(!P::db(w, "PUOMP").isOpen());
        QVERIFY(P::box(w).isVisible());
    }

    // Only a COD refusal with code 1017 brings the login dialog back; another COD code or an SMO
    // 1017 leaves it hidden.
    void codAndSmoFailures_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("COD 1017") << "COD" << "1017" << true;
        QTest::newRow("COD other code") << "COD" << "12541" << false;
        QTest::newRow("SMO 1017") << "SMO" << "1017" << false;
    }

    void codAndSmoFailures()
    {
        QFETCH(QString, which);
        QFETCH(QString, code);
        QFETCH(bool, dialog);
        // A saved login for the user "clerk", so the window connects while it is being built.
        writeConfig("[%General]\nServerCOD=cod.local\nServerSMO=smo.local\nUser=operator\npwd="
                    + savedPassword("clerk", "pw").toLatin1() + "\n");
        FakeOci::failOpen(which == QLatin1String("COD") ? QStringLiteral("cod.local") : QStringLiteral("smo.local"),
                          code, QStringLiteral("ORA-") + code + QStringLiteral(": refused"));
        MainWindow w; // the saved login connects at once
        // Both Oracle logins are tried whichever one fails.
        QCOMPARE(FakeOci::logins().size(), 2);
        QCOMPARE(log.size(), size_t(1));
        QCOMPARE(QString::fromStdString(log[0]),
                 QStringLiteral("::ORA-") + code + QStringLiteral(": refused Unable to logon code:") + code);
        QVERIFY(P::box(w).isVisible());
        // The box shows the log line without its "::" prefix and " code:" suffix.
        QCOMPARE(P::box(w).text(), QStringLiteral("ORA-") + code + QStringLiteral(": refused Unable to logon"));
        QCOMPARE(P::auth(w)->isVisible(), dialog);
        QCOMPARE(P::db(w, "COD").isOpen(), which != QLatin1String("COD"));
        QCOMPARE(P::db(w, "SMO").isOpen(), which != QLatin1String("SMO"));
    }

    // A saved login opens only the servers that config.ini names.
    void savedLoginOpensConfiguredServers_data()
    {
        QTest::addColumn<QByteArray>("servers");
        QTest::addColumn<QStringList>("ociHosts");
        QTest::addColumn<int>("odbcOpens");
        // Each row lists the Oracle hosts and the number of ODBC opens that the configured servers
        // should produce.
        QTest::newRow("SMEV only") << QByteArray("ServerSMEV=srz\n") << QStringList() << 1;
        QTest::newRow("all four") << QByteArray("ServerCOD=cod\nServerSMO=smo\nServerSMEV=srz\nServerPUOMP=pu\n")
                                  << QStringList{"cod", "smo"} << 2;
        QTest::newRow("SMO only") << QByteArray("ServerSMO=smo\n") << QStringList{"smo"} << 0;
    }

    void savedLoginOpensConfiguredServers()
    {
        QFETCH(QByteArray, servers);
        QFETCH(QStringList, ociHosts);
        QFETCH(int, odbcOpens);
        // The saved password "pw;1" has a ';', so each ODBC string must end in PWD={pw;1}.
        writeConfig("[%General]\n" + servers + "User=operator\npwd=" + savedPassword("clerk", "pw;1").toLatin1() + "\n");
        MainWindow w;
        QVERIFY(!P::auth(w)->isVisible());
        QStringList hosts;
        for (const FakeOci::Login& l : FakeOci::logins())
            hosts << l.host;
        QCOMPARE(hosts, ociHosts);
        QCOMPARE(OdbcRecord::opened().size(), odbcOpens);
        for (const QString& s : OdbcRecord::opened())
            QVERIFY(s.endsWith(QStringLiteral("UID=operator;PWD={pw;1}")));
        // Each handle is open exactly when config.ini names its server.
        QCOMPARE(P::db(w, "SMEV").isOpen(), servers.contains("ServerSMEV"));
        QCOMPARE(P::db(w, "PUOMP").isOpen(), servers.contains("ServerPUOMP"));
        QCOMPARE(P::db(w, "COD").isOpen(), servers.contains("ServerCOD"));
        QCOMPARE(P::db(w, "SMO").isOpen(), servers.contains("ServerSMO"));
        QVERIFY(log.empty());
    }

    // COD and SMO are connections of their own, so they do not share Qt's
    // default connection, and the SMO data can be served from SQLite.
    void codAndSmoAreSeparateConnections()
    {
        const QString smoFile = dir.filePath(QStringLiteral("smo.sqlite"));
        {
            // A temporary named connection seeds the file. It is closed inside the scope so no
            // handle to "seed" is left when removeDatabase runs.
            QSqlDatabase seed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
            seed.setDatabaseName(smoFile);
            QVERIFY(seed.open());
            QSqlQuery q(seed);
            QVERIFY(q.exec(QStringLiteral("create table t (n integer)")));
            QVERIFY(q.exec(QStringLiteral("insert into t values (42)")));
            seed.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("seed"));
        // FakeOci answers logins to the host "smo" from this SQLite file.
        FakeOci::serveSqlite(QStringLiteral("smo"), smoFile);

        writeConfig("[%General]\nServerCOD=cod\nServerSMO=smo\nUser=operator\npwd=" + savedPassword("clerk", "pw").toLatin1()
                    + "\n");
        MainWindow w;
        QCOMPARE(P::db(w, "COD").connectionName(), QStringLiteral("COD"));
        QCOMPARE(P::db(w, "SMO").connectionName(), QStringLiteral("SMO"));
        // Neither login created Qt's unnamed default connection.
        QVERIFY(!QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)));
        QSqlQuery q(P::db(w, "SMO"));
        QVERIFY(q.exec(QStringLiteral("select n from t")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 42);
        // Releases the query before the connections are closed.
        q.finish();

        P::disconnectAll(w);
        QVERIFY(!P::db(w, "COD").isOpen());
        QVERIFY(!P::db(w, "SMEV").isOpen());
    }

    // Without an Oracle driver the connection fails with Qt's own text, which
    // is logged and shown like any other failure; once a driver is there the
    // next login gets a working connection.
    void missingOracleDriver()
    {
        // With the Oracle driver gone, Qt prints the two warnings ignored below, and the COD open
        // fails with Qt's own "Driver not loaded" text.
        FakeOci::uninstall();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("QOCI driver not loaded")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("available drivers")));
        MainWindow w;
        P::servers(w, "cod", "", "", "");
        w.connectDB("operator", "pw");
        QVERIFY(!P::db(w, "COD").isOpen());
        QCOMPARE(log.size(), size_t(1));
        QVERIFY(QString::fromStdString(log[0]).startsWith(QStringLiteral("::Driver not loaded")));
        QVERIFY(P::box(w).isVisible());

        FakeOci::install();
        // The same window retries after the driver is back and gets an open COD connection.
        w.connectDB("operator", "pw");
        QVERIFY(P::db(w, "COD").isOpen());
    }

    // A window that nobody sees (a console job) puts a failed login into the
    // day log as the message box reads it, the password and the connection
    // string kept out (the driver here echoes what it was given); the window
    // that a clerk sees only shows it.
    void savedLoginFailureLogged_data()
    {
        QTest::addColumn<bool>("consoleJob");
        QTest::newRow("console job") << true;
        QTest::newRow("window") << false;
    }

    void savedLoginFailureLogged()
    {
        QFETCH(bool, consoleJob);
        // A saved login for both ODBC servers, and every open fails.
        writeConfig("[%General]\nServerSMEV=srz01\nServerPUOMP=puomp01\nUser=operator\npwd="
                    + savedPassword("clerk", "Tajna;Parol-31").toLatin1() + "\n");
        OdbcRecord::fail() = true;
        // The third argument marks the run as a console job.
        MainWindow w(nullptr, false, consoleJob);
        QCOMPARE(OdbcRecord::opened().size(), 2);
        QVERIFY(P::box(w).isVisible());
        const QString shown = P::box(w).text();
        // Both failures give this text; the echoed connection string, password and all, is
        // replaced by "***".
        QCOMPARE(shown, QStringLiteral("[Fake][ODBC] Login failed: *** QODBC3: Unable to connect 18456"));
        std::vector<std::string> expected;
        // Only a console job logs, one line per connection, each naming it before the shown text.
        if (consoleJob)
            expected = {"SMEV DB is not connected: " + shown.toStdString(),
                        "PUOMP DB is not connected: " + shown.toStdString()};
        QCOMPARE(log, expected);
    }

    // An empty server: nothing is tried, shown or logged.
    void emptyOracleServerIsSkipped()
    {
        // With config.ini removed, no COD or SMO server is set, so neither call reaches FakeOci or
        // touches the box.
        MainWindow w;
        P::box(w).setText(QStringLiteral("before"));
        w.connectDB("operator", "pw");
        w.connectSMO("operator", "pw");
        QVERIFY(FakeOci::logins().isEmpty());
        QCOMPARE(P::box(w).text(), QStringLiteral("before"));
        QVERIFY(log.empty());
    }
};

// Builds the application object and runs every private slot, each preceded by init.
QTEST_MAIN(TestConnections)
#include "tst_connections.moc"
