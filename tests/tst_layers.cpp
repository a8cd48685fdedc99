// The layers point downward: model/ stands below the window (app/) and the
// registers, so nothing in it includes a file of theirs; the window's
// normaliser members and reference-file loader only call model/'s functions.

#include "app/mainwindow.h"
#include "model/normalizers.h"
#include "model/nsireader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

class TestLayers : public QObject
{
    Q_OBJECT

private slots:
    void modelIncludesNothingAbove()
    {
        const QDir model(QStringLiteral(REGTOOLS_TEST_DATA "/../../model"));
        const QStringList files = model.entryList({"*.h", "*.cpp", "*.inc"}, QDir::Files);
        QVERIFY(files.size() > 5);
        const QRegularExpression upward(QStringLiteral("^\\s*#\\s*include\\s*[\"<](app|registers|exchange|tools)/"),
                                        QRegularExpression::MultilineOption);
        for (const QString& name : files) {
            QFile f(model.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(f.readAll());
            const QRegularExpressionMatch m = upward.match(text);
            QVERIFY2(!m.hasMatch(), qPrintable(name + ": " + m.captured(0)));
            QVERIFY2(!text.contains(QStringLiteral("MainWindow::")), qPrintable(name));
        }
    }

    // The members give what the plain functions give.
    void membersCallTheFunctions()
    {
        for (const char* in : {"12345678901", "123-456-789 0", "01/02/2020", "1.234,56", "ЕНП 77 0000"}) {
            QCOMPARE(MainWindow::normalizeSnils(in), Normalize::snils(in));
            QCOMPARE(MainWindow::stripSnils(in), Normalize::stripSnils(in));
            QCOMPARE(MainWindow::normalizeENP(in), Normalize::enp(in));
            QCOMPARE(MainWindow::normalizeSum(in), Normalize::sum(in));
            QCOMPARE(MainWindow::normalizeDateDDMMGGGG(in), Normalize::dateDDMMGGGG(in));
        }
        QCOMPARE(Normalize::snils("12345678901"), std::string("123-456-789 01"));
    }

    // The reference reader reads from a device as well as from its file.
    void referenceReaderOverADevice()
    {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><packet><zap><mcod>970001</mcod>"
                         "<nam_mok>ГБУЗ ПОЛИКЛИНИКА 1</nam_mok></zap><zap><mcod>970002</mcod></zap></packet>";
        QBuffer buffer(&xml);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        std::map<int, std::string> table;
        const NsiReadResult r = readNsiNames(buffer, nsiF032(), table);
        QVERIFY(r.complete);
        QCOMPARE(r.stored, 1);
        QCOMPARE(r.skipped, 1);
        QCOMPARE(table[970001], std::string("ГБУЗ ПОЛИКЛИНИКА 1"));
    }
};

QTEST_MAIN(TestLayers)
#include "tst_layers.moc"
