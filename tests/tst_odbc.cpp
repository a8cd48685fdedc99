// The regional register's connection through the real chain: Qt's QODBC
// driver, unixODBC with a test odbcinst.ini, and FreeTDS registered as
// "SQL Server", talking to a listener on 127.0.0.1 that reads the login
// packet and hangs up.
#include "app/mainwindow.h"
#include "support/logcapture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// Reaches into MainWindow's message box, SMEV connection and server name, so a test can set the
// server before connecting and then read whether the connection opened and what the user was told.
struct MainWindowProbe
{
    static QMessageBox& box(MainWindow& w) { return w.messageBox; }
    static bool smevOpen(MainWindow& w) { return w.dbSMEV.isOpen(); }
    static void setServer(MainWindow& w, const std::string& s) { w.serverSMEV = s; }
};
using P = MainWindowProbe;

namespace {

// Path of the FreeTDS ODBC driver; initTestCase skips every case when it is absent and otherwise
// registers it in the test odbcinst.ini.
const char* const kFreeTds = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// Listens on 127.0.0.1 for one TDS 7.0 login and keeps its user, password
// and server name; then closes the connection.
class LoginCatcher
{
public:
    // Binds port 0 on the loopback address so the system picks a free port, reads the chosen port
    // back with getsockname, and starts serve on its own thread before any test connects; a
    // backlog of 1 suffices since one login is expected.
    LoginCatcher()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins the thread before closing the socket, so serve never polls or accepts on a closed
    // descriptor.
    ~LoginCatcher()
    {
        wait();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Until the login was read, or the listener gave up.
    void wait()
    {
        // Joining also makes the fields written by serve visible to the caller; the joinable check
        // lets wait run twice, once from the test and once from the destructor.
        if (thread_.joinable())
            thread_.join();
    }

    // Filled only by serve and only when a LOGIN7 packet arrived; read them after wait, and only
    // when seen is true.
    QString user, password, server;
    bool seen = false;

private:
    void serve()
    {
        // Gives up after 15 seconds without a connection, leaving seen false so the test fails
        // instead of hanging.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0)
            return;
        const int c = ::accept(fd_, nullptr, nullptr);
        QByteArray data;
        char buf[4096];
        // Bytes 2 and 3 of the TDS header hold the packet length, big-endian and counting the
        // 8-byte header: for 0x01 0x2C it reads until 300 bytes are in; a 5-second silence or a
        // closed connection ends the loop early.
        while (data.size() < 8 || data.size() < (quint8(data[2]) << 8 | quint8(data[3]))) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            data.append(buf, int(n));
        }
        ::close(c);
        // Type 0x10 marks LOGIN7; the 8-byte header plus 56 bytes of the login's fixed part must
        // be present so the offset pairs read below lie inside the data.
        if (data.size() < 8 + 56 || data.at(0) != char(0x10)) // LOGIN7
            return;
        const QByteArray body = data.mid(8);
        // Each field is described by a little-endian offset, counted from the start of the login
        // body, and a character count at the given position; each character takes two bytes of
        // UTF-16LE.
        auto field = [&body](int offset, bool obfuscated) {
            const int ib = quint8(body[offset]) | quint8(body[offset + 1]) << 8;
            const int cch = quint8(body[offset + 2]) | quint8(body[offset + 3]) << 8;
            QByteArray raw = body.mid(ib, 2 * cch);
            // The password bytes are XORed with 0xA5 and their two nibbles swapped, which undoes
            // how LOGIN7 stores a password.
            if (obfuscated)
                for (char& ch : raw) {
                    const quint8 b = quint8(ch) ^ 0xA5;
                    ch = char(quint8(b >> 4 | b << 4));
                }
            return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()), raw.size() / 2);
        };
        // Offsets 40, 44 and 52 of the LOGIN7 fixed part hold the pairs for user name, password
        // and server name.
        user = field(40, false);
        password = field(44, true);
        server = field(52, false);
        seen = true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Binds a free loopback port, reads its number and closes the socket, so nothing listens there
// when the test connects and the driver's connection attempt fails.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace

class TestOdbc : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The window's relative paths and its config file land in the temporary directory.
        QDir::setCurrent(dir.path());
        MainWindow::setConfigPath(dir.filePath(QStringLiteral("config.ini")));
        qputenv("USER", "clerk");
        if (qEnvironmentVariableIsSet("REGTOOLS_ODBC_CHILD"))
            return; // the child brings its own driver list
        if (!QFile::exists(QLatin1String(kFreeTds)))
            QSKIP("FreeTDS (tdsodbc) is not installed");
        QFile ini(dir.filePath(QStringLiteral("odbcinst.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QByteArray("[SQL Server]\nDescription=FreeTDS\nDriver=") + kFreeTds + "\n");
        ini.close();
        QFile conf(dir.filePath(QStringLiteral("freetds.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[global]\n");
        conf.close();
        // ODBCSYSINI makes unixODBC read the odbcinst.ini written here, and FREETDSCONF points
        // FreeTDS at a config holding only an empty global section.
        qputenv("ODBCSYSINI", QFile::encodeName(dir.path()));
        qputenv("FREETDSCONF", QFile::encodeName(conf.fileName()));
        qputenv("TDSVER", "7.0"); // a plain LOGIN7 packet, no pre-login
    }
    // Clears the config path set in initTestCase.
    void cleanupTestCase() { MainWindow::setConfigPath(QString()); }

    // Plain values reach the server exactly; a password with ";" cannot turn
    // into further keys (the login still names the given user).
    void loginReachesTheServer_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pwd");
        QTest::addColumn<bool>("exact");
        QTest::newRow("plain password with signs") << "operator" << "P@ss!w}rd=1" << true;
        QTest::newRow("Cyrillic") << "Оператор" << "пароль" << true;
        // For this row the caught password only has to begin with the given text, as
        // loginReachesTheServer checks when exact is false.
        QTest::newRow("semicolon") << "operator" << "p;UID=sa;PWD=x" << false;
    }

    void loginReachesTheServer()
    {
        QFETCH(QString, user);
        QFETCH(QString, pwd);
        QFETCH(bool, exact);
        // The catcher has to exist before the window connects, since its port goes into TDSPORT,
        // which FreeTDS reads for the port to connect to.
        LoginCatcher catcher;
        qputenv("TDSPORT", QByteArray::number(catcher.port()));
        MainWindow w;
        P::setServer(w, "127.0.0.1");
        w.connectSMEV(user.toStdString(), pwd.toStdString());
        // Waits for the listener thread before reading its fields; the listener hangs up after the
        // login, so the connection fails and the window must show a message box without the
        // password.
        catcher.wait();
        QVERIFY(catcher.seen);
        QCOMPARE(catcher.server, QStringLiteral("127.0.0.1"));
        QCOMPARE(catcher.user, user);
        if (exact)
            QCOMPARE(catcher.password, pwd);
        else // FreeTDS 1.3 keeps the closing brace of a quoted password
            QVERIFY2(catcher.password.startsWith(pwd), qPrintable(catcher.password));
        QVERIFY(!P::smevOpen(w));
        QVERIFY(P::box(w).isVisible());
        QVERIFY(!P::box(w).text().contains(pwd));
    }

    void closedPortFails()
    {
        // A refused connection gives a FreeTDS message in the box; the given password contains ";"
        // and its first part must not appear in the text.
        qputenv("TDSPORT", QByteArray::number(closedPort()));
        MainWindow w;
        P::setServer(w, "127.0.0.1");
        w.connectSMEV("operator", "secret;pw");
        QVERIFY(!P::smevOpen(w));
        QVERIFY(P::box(w).isVisible());
        const QString text = P::box(w).text();
        QVERIFY2(text.contains(QStringLiteral("[FreeTDS]")), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("secret")));
    }

    // In a console job nobody sees the message box: the driver's reason goes
    // to the day log as well, without the password.
    void consoleJobLogsTheReason()
    {
        qputenv("TDSPORT", QByteArray::number(closedPort()));
        MainWindow w(nullptr, false, true);
        P::setServer(w, "127.0.0.1");
        LogCapture log;
        w.connectSMEV("operator", "Tajna;Parol-31");
        QVERIFY(!P::smevOpen(w));
        // Exactly one day-log line, and it equals the fixed prefix followed by the message box
        // text after trimming.
        QCOMPARE(int(log.lines.size()), 1);
        const QString line = QString::fromStdString(log.lines[0]);
        QCOMPARE(line, "SMEV DB is not connected: " + P::box(w).text().trimmed());
        QVERIFY2(line.contains(QStringLiteral("[FreeTDS]")), qPrintable(line));
        QVERIFY(!line.contains(QStringLiteral("Parol")));
    }

    // unixODBC keeps its driver list for the life of a process, so the case
    // without a registered driver runs in a child process.
    void noDriverRegistered()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty ODBCSYSINI directory leaves unixODBC with no registered driver;
        // REGTOOLS_ODBC_CHILD makes initTestCase skip writing its odbcinst.ini and lets
        // childNoDriver run; offscreen lets the child's window exist without a display.
        env.insert(QStringLiteral("ODBCSYSINI"), empty.path());
        env.insert(QStringLiteral("REGTOOLS_ODBC_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        // The child runs this same test binary with only childNoDriver selected.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("childNoDriver")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        // Exit code 0 alone would also hold if childNoDriver had been skipped, so its PASS line in
        // the child's output is checked as well.
        QVERIFY2(child.exitCode() == 0 && out.contains("PASS   : TestOdbc::childNoDriver()"), out.constData());
    }

    void childNoDriver()
    {
        // Run directly in the parent, this case is skipped; it runs only in the child started by
        // noDriverRegistered.
        if (!qEnvironmentVariableIsSet("REGTOOLS_ODBC_CHILD"))
            QSKIP("runs in the child process of noDriverRegistered");
        MainWindow w;
        P::setServer(w, "127.0.0.1");
        w.connectSMEV("operator", "secret;pw");
        QVERIFY(!P::smevOpen(w));
        QVERIFY(P::box(w).isVisible());
        // With no driver registered, the error comes from the driver manager itself rather than
        // from FreeTDS.
        QVERIFY(P::box(w).text().contains(QStringLiteral("[unixODBC][Driver Manager]")));
        QVERIFY(!P::box(w).text().contains(QStringLiteral("secret")));
    }
};

QTEST_MAIN(TestOdbc)
#include "tst_odbc.moc"
