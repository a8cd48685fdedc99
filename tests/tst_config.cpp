#include "app/authwindow.h"
#include "app/configfile.h"
#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/simplecrypt.h"
#include "support/fdredirect.h"
#include "support/logcapture.h"
#include "support/testwindow.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

struct MainWindowProbe
{
    struct Values
    {
        std::string cod, smo, smev, puomp, link, attLink, key, user, pwd;
        bool editor, excelOdbc, extended;
    };
    static Values values(MainWindow& w)
    {
        return {w.serverCOD,   w.serverSMO, w.serverSMEV, w.serverPUOMP,   w.ferzlApiLink,  w.ferzlAttachementsApiLink,
                w.ferzlApiKey, w.userName,  w.password,   w.editorEnabled, w.excelUseODBC, w.extendedInfo};
    }
    static void set(MainWindow& w, const Values& v)
    {
        w.serverCOD = v.cod;
        w.serverSMO = v.smo;
        w.serverSMEV = v.smev;
        w.serverPUOMP = v.puomp;
        w.ferzlApiLink = v.link;
        w.ferzlAttachementsApiLink = v.attLink;
        w.ferzlApiKey = v.key;
        w.userName = v.user;
        w.password = v.pwd;
        w.editorEnabled = v.editor;
        w.excelUseODBC = v.excelOdbc;
        w.extendedInfo = v.extended;
    }
    static void save(MainWindow& w) { w.saveConfig(); }
    static bool loginShown(MainWindow& w) { return w.authWindow->isVisible(); }
    // Logs in through the dialog as a clerk does.
    static void logIn(MainWindow& w, const QString& user, const QString& pwd)
    {
        w.authWindow->findChild<QLineEdit*>(QStringLiteral("le_User"))->setText(user);
        w.authWindow->findChild<QLineEdit*>(QStringLiteral("le_password"))->setText(pwd);
        QTest::mouseClick(w.authWindow->findChild<QPushButton*>(QStringLiteral("pb_OK")), Qt::LeftButton);
    }
};
using P = MainWindowProbe;

namespace {

using TestWindow::savedPassword;

int modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray fileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path;

    void write(const QByteArray& text)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QDir::setCurrent(dir.path());
        path = dir.filePath(QStringLiteral("config.ini"));
        MainWindow::setConfigPath(path);
        qputenv("USER", "clerk");
    }
    void cleanupTestCase() { MainWindow::setConfigPath(QString()); }
    void init()
    {
        QFile::remove(path);
        qputenv("USER", "clerk");
    }

    void readsTheGroupUnderItsHeader()
    {
        write("[%General]\nServerCOD=cod.local\nServerSMO=smo.local\nServerSMEV=srz\\\\main\nServerPUOMP=puomp\n"
              "FerzlApiLink=http://ferzl/ws\nFerzlAttachementsApiLink=http://ferzl/att\nFerzlApiKey=k-1\n"
              "User=operator\npwd="
              + savedPassword("clerk", "s3cret;}").toLatin1()
              + "\nEditorEnabled=true\nExcelUseODBC=0\nExtendedInfo=yes\n");
        MainWindow w;
        const P::Values v = P::values(w);
        QCOMPARE(v.cod, std::string("cod.local"));
        QCOMPARE(v.smo, std::string("smo.local"));
        QCOMPARE(v.smev, std::string("srz\\main"));
        QCOMPARE(v.puomp, std::string("puomp"));
        QCOMPARE(v.link, std::string("http://ferzl/ws"));
        QCOMPARE(v.attLink, std::string("http://ferzl/att"));
        QCOMPARE(v.key, std::string("k-1"));
        QCOMPARE(v.user, std::string("operator"));
        QCOMPARE(v.pwd, std::string("s3cret;}"));
        QVERIFY(v.editor);
        QVERIFY(!v.excelOdbc);
        QVERIFY(v.extended);
    }

    void plainGeneralHeaderIsNotRead()
    {
        write("[General]\nServerSMEV=srz\nUser=operator\npwd=" + savedPassword("clerk", "x").toLatin1()
              + "\nEditorEnabled=true\nExtendedInfo=true\n");
        MainWindow w;
        const P::Values v = P::values(w);
        QCOMPARE(v.smev, std::string());
        QCOMPARE(v.user, std::string());
        QCOMPARE(v.pwd, std::string());
        QVERIFY(!v.editor && !v.extended);
        QVERIFY(P::loginShown(w));
    }

    void booleans_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("value");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("yes") << QByteArray("yes") << true;
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("FALSE") << QByteArray("FALSE") << false;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }

    void booleans()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, value);
        write("[%General]\nExtendedInfo=" + text + "\n");
        MainWindow w;
        QCOMPARE(P::values(w).extended, value);
    }

    // Values with ",", ";", "=" and Cyrillic come back as they went; the file
    // is the owner's only, keeps the keys it does not know and holds pwd in
    // the stored format.
    void roundTrip()
    {
        write("[Other]\nkeep=me\n\n[%General]\nUnknownKey=stays\n");
        const P::Values in{"cod,1", "smo;2", "сервер\\srz", "puomp=3", "http://a/?x=1,2", "", "ключ;}",
                           "Оператор", "пароль;PWD=x}", true, false, true};
        {
            MainWindow w;
            P::set(w, in);
        } // the destructor writes
        QCOMPARE(modeOf(path), 0600);
        const QByteArray text = fileText(path);
        QVERIFY(text.contains("[%General]"));
        QVERIFY(!text.contains("пароль"));
        QVERIFY(!text.contains("PWD=x"));
        QSettings raw(path, QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("Other/keep")).toString(), QStringLiteral("me"));
        QCOMPARE(raw.value(QStringLiteral("General/UnknownKey")).toString(), QStringLiteral("stays"));
        const QByteArray cipher = QByteArray::fromBase64(raw.value(QStringLiteral("General/pwd")).toByteArray());
        QCOMPARE(cipher.left(2), QByteArray("\x03\x05"));

        MainWindow again;
        const P::Values out = P::values(again);
        QCOMPARE(out.cod, in.cod);
        QCOMPARE(out.smo, in.smo);
        QCOMPARE(out.smev, in.smev);
        QCOMPARE(out.puomp, in.puomp);
        QCOMPARE(out.link, in.link);
        QCOMPARE(out.attLink, in.attLink);
        QCOMPARE(out.key, in.key);
        QCOMPARE(out.user, in.user);
        QCOMPARE(out.pwd, in.pwd);
        QCOMPARE(out.editor, in.editor);
        QCOMPARE(out.excelOdbc, in.excelOdbc);
        QCOMPARE(out.extended, in.extended);
    }

    // A file written by hand: a comma-separated server, Cyrillic in UTF-8, a
    // backslash as written, ";" inside quotes, comments. The values read are
    // the texts as written, and a run that changes nothing else leaves every
    // one of those lines as it was.
    void handWrittenFile()
    {
        const QByteArray hand = "; written by the administrator\n"
                                "[%General]\n"
                                "ServerSMEV=dbhost,1433\n"
                                "ServerPUOMP=dbhost\\SQLEXPRESS ; the named instance\n"
                                "ServerCOD=\"cod;host\"\n"
                                "ServerSMO=\"smo\\node\"\n"
                                "FerzlApiLink = http://ferzl.local/ws/3.1/wsdl/mpiPersonInfo?a=1,b=2\n"
                                "FerzlApiKey=\" key with blanks \"\n"
                                "User=Оператор\n"
                                "ExtendedInfo=yes\n"
                                "\n"
                                "[Other]\n"
                                "keep=me\n";
        write(hand);
        {
            MainWindow w;
            const P::Values v = P::values(w);
            QCOMPARE(v.smev, std::string("dbhost,1433"));
            QCOMPARE(v.puomp, std::string("dbhost\\SQLEXPRESS"));
            QCOMPARE(v.cod, std::string("cod;host"));
            QCOMPARE(v.smo, std::string("smo\\node"));
            QCOMPARE(v.link, std::string("http://ferzl.local/ws/3.1/wsdl/mpiPersonInfo?a=1,b=2"));
            QCOMPARE(v.key, std::string(" key with blanks "));
            QCOMPARE(v.user, std::string("Оператор"));
            QVERIFY(v.extended);
        } // the window goes, having changed nothing
        QCOMPARE(fileText(path), hand);

        // A value the user changed is written so that it reads back the same.
        {
            MainWindow w;
            P::Values v = P::values(w);
            v.user = "Оператор \"смены\"; 2\\b";
            v.smev = "host\\inst,1433";
            P::set(w, v);
        }
        MainWindow again;
        QCOMPARE(P::values(again).user, std::string("Оператор \"смены\"; 2\\b"));
        QCOMPARE(P::values(again).smev, std::string("host\\inst,1433"));
        QCOMPARE(P::values(again).puomp, std::string("dbhost\\SQLEXPRESS"));
        QVERIFY(fileText(path).contains("User=\"Оператор \\\"смены\\\"; 2\\\\b\"\n"));
    }

    // Files the earlier versions stored through QSettings: every value comes
    // back as QSettings itself reads it (escapes, quotes, "@" marks). Only a
    // value holding control characters, which none of the program's keys
    // can hold, is read as written: its escapes (\t, \0) are the same text
    // as a hand-written backslash before a letter or digit (dbhost\test).
    void settingsWrittenValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("control");
        QTest::newRow("cyrillic") << QStringLiteral("Оператор смены") << false;
        QTest::newRow("cyrillic then hex digit") << QStringLiteral("Иванов А1 b") << false;
        QTest::newRow("comma") << QStringLiteral("dbhost,1433") << false;
        QTest::newRow("semicolon") << QStringLiteral("a;b ;c") << false;
        QTest::newRow("equals") << QStringLiteral("a=b") << false;
        QTest::newRow("backslash") << QStringLiteral("dbhost\\SQLEXPRESS") << false;
        QTest::newRow("backslash before escape letter") << QStringLiteral("srv\\test\\x41\\0") << false;
        QTest::newRow("blanks around") << QStringLiteral("  lead and trail  ") << false;
        QTest::newRow("quotes") << QStringLiteral("say \"hi\"") << false;
        QTest::newRow("control") << QStringLiteral("a\tb\x01" "9\x7f" "f") << true;
        QTest::newRow("at") << QStringLiteral("@home") << false;
        QTest::newRow("at at") << QStringLiteral("@@x)") << false;
        QTest::newRow("null") << (QString(QChar(0)) + QStringLiteral("12")) << true;
        QTest::newRow("beyond the basic plane") << QStringLiteral("x😀y") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("base64") << QStringLiteral("AwXh+/Zq9=") << false;
    }

    void settingsWrittenValues()
    {
        QFETCH(QString, value);
        QFETCH(bool, control);
        {
            QSettings s(path, QSettings::IniFormat);
            s.setValue(QStringLiteral("General/User"), value);
            s.setValue(QStringLiteral("General/Other"), QStringLiteral("x"));
        }
        const QByteArray text = fileText(path);
        const QMap<QString, QString> read = ConfigFile::readGeneral(text);
        if (control) {
            QByteArray line = text.mid(text.indexOf("User=") + 5).split('\n').first();
            if (line.startsWith("@String(")) // the mark still comes off
                line = line.mid(8, line.size() - 9);
            QCOMPARE(read.value(QStringLiteral("User")), QString::fromUtf8(line));
            return;
        }
        QCOMPARE(read.value(QStringLiteral("User")), value);
        QCOMPARE(read.value(QStringLiteral("Other")), QStringLiteral("x"));
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("General/User")).toString(), value);
        // Written again as it is, the line stays as QSettings wrote it.
        QCOMPARE(ConfigFile::updateGeneral(text, {{QStringLiteral("User"), value}}), text);
        // And a value we write reads back the same (a null character has
        // no place in a line of text).
        if (value.contains(QChar(0)))
            return;
        const QString line = QStringLiteral("[%General]\nUser=") + ConfigFile::formatValue(value) + "\n";
        QCOMPARE(ConfigFile::readGeneral(line.toUtf8()).value(QStringLiteral("User")), value);
    }

    // A whole QSettings file of the earlier version, through the window.
    void settingsWrittenFile()
    {
        {
            QSettings s(path, QSettings::IniFormat);
            s.beginGroup(QStringLiteral("General"));
            s.setValue(QStringLiteral("ServerSMEV"), QStringLiteral("dbhost,1433"));
            s.setValue(QStringLiteral("ServerPUOMP"), QStringLiteral("dbhost\\SQLEXPRESS"));
            s.setValue(QStringLiteral("ServerCOD"), QStringLiteral(" cod;host"));
            s.setValue(QStringLiteral("User"), QStringLiteral("Оператор"));
            s.setValue(QStringLiteral("pwd"), savedPassword("clerk", "s3cret"));
            s.setValue(QStringLiteral("ExtendedInfo"), true);
        }
        QVERIFY(fileText(path).contains("User=\\x41e\\x43f"));
        MainWindow w;
        const P::Values v = P::values(w);
        QCOMPARE(v.smev, std::string("dbhost,1433"));
        QCOMPARE(v.puomp, std::string("dbhost\\SQLEXPRESS"));
        QCOMPARE(v.cod, std::string(" cod;host"));
        QCOMPARE(v.user, std::string("Оператор"));
        QCOMPARE(v.pwd, std::string("s3cret"));
        QVERIFY(v.extended);
    }

    // Values written by hand. Where a hand-written value could also have
    // come from QSettings (ASCII, every backslash "\\", \" or a \x escape of a
    // letter beyond ASCII, quotes exactly where QSettings puts them), it is
    // read as QSettings reads it.
    void handWrittenValues_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("value");
        QTest::newRow("comma") << "dbhost,1433" << "dbhost,1433";
        QTest::newRow("instance") << "dbhost\\SQLEXPRESS" << "dbhost\\SQLEXPRESS";
        QTest::newRow("instance, comment") << "dbhost\\SQLEXPRESS ; named" << "dbhost\\SQLEXPRESS";
        QTest::newRow("doubled backslash") << "dbhost\\\\SQLEXPRESS" << "dbhost\\SQLEXPRESS";
        QTest::newRow("utf-8") << "Оператор" << "Оператор";
        QTest::newRow("utf-8 keeps backslashes") << "Оператор\\test" << "Оператор\\test";
        QTest::newRow("quoted semicolon") << "\"a;b\" ; comment" << "a;b";
        QTest::newRow("quoted backslash") << "\"smo\\node\"" << "smo\\node";
        QTest::newRow("semicolon without blank") << "val;more" << "val;more";
        QTest::newRow("blanks") << "  spaced  value  " << "spaced  value";
        QTest::newRow("at") << "@home" << "@home";
        QTest::newRow("backslash before t") << "srv\\test" << "srv\\test";
        QTest::newRow("backslash before digits") << "srv\\101" << "srv\\101";
        QTest::newRow("backslash before x, not a letter") << "srv\\x09" << "srv\\x09";
        QTest::newRow("QSettings letter escape") << "\\x41e\\x43f" << "Оп";
        QTest::newRow("lone surrogate escape") << "t \\\\\\xdedemen" << "t \\\\xdedemen";
        QTest::newRow("surrogate pair escapes") << "x\\xd83d\\xde00y" << "x😀y";
        QTest::newRow("QSettings quoted escape") << "\"\\x41,b\"" << "A,b";
        QTest::newRow("QSettings at mark") << "@@home" << "@home";
    }

    void handWrittenValues()
    {
        QFETCH(QString, written);
        QFETCH(QString, value);
        QCOMPARE(ConfigFile::parseValue(written), value);
    }

    // A run without a login leaves pwd as it was; a login given in the
    // dialog is enciphered anew, with a new cipher text each time.
    void pwdIsWrittenOnlyForALogin()
    {
        const QByteArray stored = "[%General]\nUser=operator\npwd=" + savedPassword("clerk", "same").toLatin1() + "\n";
        write(stored);
        { MainWindow w; }
        QCOMPARE(fileText(path), stored);

        QString first;
        for (int run = 0; run < 2; ++run) {
            write("[%General]\nUser=operator\n");
            SimpleCrypt::setFixedRandomByte(run + 1);
            {
                MainWindow w;
                QVERIFY(P::loginShown(w));
                P::logIn(w, QStringLiteral("operator"), QStringLiteral("same"));
            }
            const QString now = QSettings(path, QSettings::IniFormat).value(QStringLiteral("General/pwd")).toString();
            QVERIFY(!now.isEmpty());
            QVERIFY(now != first);
            first = now;
            MainWindow check;
            QCOMPARE(P::values(check).pwd, std::string("same"));
        }
        SimpleCrypt::setFixedRandomByte(-1);
    }

    // Values edited by hand while the window is open stay when it closes:
    // only what the user changed in the window (the login) is written, over
    // the file as it stands then.
    void editsMadeWhileOpenStay()
    {
        write("[%General]\nServerSMEV=srz\nFerzlApiKey=old-key\nUser=operator\nExtendedInfo=false\n");
        const QByteArray edited = "[%General]\nServerSMEV=srz\nFerzlApiKey=new-key\nUser=operator\n"
                                  "ExtendedInfo=true\nServerPUOMP=puomp ; added meanwhile\n";
        {
            MainWindow w;
            QVERIFY(P::loginShown(w));
            QCOMPARE(P::values(w).key, std::string("old-key"));
            write(edited);
        } // nothing changed in the window: the file stays as edited
        QCOMPARE(fileText(path), edited);

        {
            MainWindow w;
            write("[%General]\nServerSMEV=srz\nFerzlApiKey=newer-key\nUser=operator\nExtendedInfo=yes\n");
            P::logIn(w, QStringLiteral("clerk2"), QStringLiteral("pw;2"));
        }
        const QByteArray after = fileText(path);
        QVERIFY2(after.startsWith("[%General]\nServerSMEV=srz\nFerzlApiKey=newer-key\nUser=clerk2\n"
                                  "ExtendedInfo=yes\npwd="),
                 after.constData());
        MainWindow again;
        const P::Values v = P::values(again);
        QCOMPARE(v.key, std::string("newer-key"));
        QVERIFY(v.extended);
        QCOMPARE(v.user, std::string("clerk2"));
        QCOMPARE(v.pwd, std::string("pw;2"));
        QCOMPARE(v.puomp, std::string());
    }

    // Under another operating-system user the stored pwd reads as empty, the
    // login dialog shows, and an empty password leaves pwd as it was.
    void anotherUsersPassword()
    {
        const QString theirs = savedPassword("alice", "hers");
        write("[%General]\nUser=operator\npwd=" + theirs.toLatin1() + "\n");
        qputenv("USER", "bob");
        {
            MainWindow w;
            QCOMPARE(P::values(w).pwd, std::string());
            QVERIFY(P::loginShown(w));
        }
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("General/pwd")).toString(), theirs);
        qputenv("USER", "alice");
        MainWindow w;
        QCOMPARE(P::values(w).pwd, std::string("hers"));
    }

    // The key is summed over the bytes of USER as they are, also when the
    // name is not UTF-8 (a Latin-1 "é" is the one byte 0xE9).
    void keyFromTheRawUserBytes()
    {
        write("[%General]\nUser=operator\npwd=" + savedPassword("\xE9", "pw").toLatin1() + "\n");
        qputenv("USER", QByteArray("\xE9"));
        MainWindow w;
        QCOMPARE(P::values(w).pwd, std::string("pw"));
        QVERIFY(!P::loginShown(w));
    }

    // Without USER the key comes from an empty name; the password still
    // goes round.
    void withoutUserVariable()
    {
        qunsetenv("USER");
        {
            MainWindow w;
            P::Values v = P::values(w);
            v.user = "operator";
            v.pwd = "pw;1";
            P::set(w, v);
        }
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("General/pwd")).toString().isEmpty(),
                 false);
        MainWindow again;
        QCOMPARE(P::values(again).pwd, std::string("pw;1"));
    }

    void missingFileGivesDefaultsAndIsCreated()
    {
        {
            MainWindow w;
            const P::Values v = P::values(w);
            QVERIFY(v.cod.empty() && v.smev.empty() && v.user.empty() && v.pwd.empty());
            QVERIFY(!v.editor && !v.excelOdbc && !v.extended);
            QVERIFY(P::loginShown(w));
        }
        QVERIFY(QFile::exists(path));
        QCOMPARE(modeOf(path), 0600);
        QVERIFY(!fileText(path).contains("pwd"));
    }

    // An existing file is narrowed to what its owner has: others lose their
    // permissions, the owner gains none.
    void existingFileIsNarrowed_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("narrowed");
        QTest::newRow("0644") << 0644 << 0600;
        QTest::newRow("0640") << 0640 << 0600;
        QTest::newRow("0400 stays read-only") << 0400 << 0400;
        QTest::newRow("0444") << 0444 << 0400;
    }
    void existingFileIsNarrowed()
    {
        QFETCH(int, mode);
        QFETCH(int, narrowed);
        write("[%General]\nUser=operator\n");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        { MainWindow w; }
        QCOMPARE(modeOf(path), narrowed);
    }

    // A login given in a run whose config.ini its owner made read-only is
    // not written (whoever runs the program, root included), and that is
    // said in the day log and on standard error.
    void loginIntoAReadOnlyFile()
    {
        const QByteArray stored = "[%General]\nUser=operator\n";
        write(stored);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0400), 0);
        const QString errFile = dir.filePath(QStringLiteral("stderr.txt"));
        LogCapture log;
        {
            FdRedirect err(2, errFile);
            MainWindow w;
            QVERIFY(P::loginShown(w));
            P::logIn(w, QStringLiteral("clerk2"), QStringLiteral("pw"));
        }
        QCOMPARE(fileText(path), stored);
        QCOMPARE(modeOf(path), 0400);
        QVERIFY(log.has("::saveConfig: " + path.toStdString() + " could not be written."));
        QCOMPARE(QString::fromUtf8(fileText(errFile)),
                 QStringLiteral("regtools: ") + path
                     + QStringLiteral(" could not be written: the file is read-only; the login given in this run is"
                                      " not saved.\n"));
    }

    void unwritableFileIsLogged()
    {
        QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString bad = dir.filePath(QStringLiteral("not-a-folder/config.ini"));
        MainWindow::setConfigPath(bad);
        std::vector<std::string> lines;
        DayLog::setSink([&](const std::string& l) {
            if (l.find("saveConfig") != std::string::npos || l.find("secret") != std::string::npos)
                lines.push_back(l);
        });
        {
            MainWindow w;
            P::Values v = P::values(w);
            v.pwd = "secret-pass";
            v.key = "secret-token";
            P::set(w, v);
        }
        DayLog::setSink({});
        MainWindow::setConfigPath(path);
        QCOMPARE(lines.size(), size_t(1));
        QCOMPARE(QString::fromStdString(lines[0]), QStringLiteral("::saveConfig: ") + bad
                                                       + QStringLiteral(" could not be written."));
    }
};

QTEST_MAIN(TestConfig)
#include "tst_config.moc"
