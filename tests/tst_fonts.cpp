// Every symbol of the tab titles has a font on a machine set up by
// scripts/deps.sh, so no title shows an empty box.

#include "app/mainwindow.h"
#include "support/testwindow.h"

#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

class TestFonts : public QObject
{
    Q_OBJECT

private slots:
    void tabTitleSymbolsHaveAFont()
    {
        QTemporaryDir dir;
        QStringList log;
        QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2025, 1, 6), QTime(9, 0)), &log));
        QSet<uint> symbols;
        {
            MainWindow w;
            for (const QTabWidget* tabs : w.findChildren<QTabWidget*>())
                for (int i = 0; i < tabs->count(); ++i)
                    for (uint c : tabs->tabText(i).toUcs4())
                        if (c > 0x7f)
                            symbols.insert(c);
        }
        TestWindow::leave();
        QVERIFY(symbols.contains(0x1F589)); // the Editor tab's pencil
        for (uint c : symbols) {
            QProcess fc;
            fc.start(QStringLiteral("fc-list"), {QStringLiteral(":charset=%1").arg(c, 0, 16), QStringLiteral("family")});
            QVERIFY(fc.waitForFinished(30000));
            QVERIFY2(!fc.readAllStandardOutput().trimmed().isEmpty(),
                     qPrintable(QStringLiteral("no font holds U+%1").arg(c, 4, 16, QLatin1Char('0')).toUpper()));
        }
    }
};

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
