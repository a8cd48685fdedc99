/*
 * Loads code-to-name reference lists from XML files into the program's lookup maps. The path-based
 * readNsiNames checks that the file exists and opens it, then passes the device to the
 * device-based overload. That overload streams the XML and writes each finished record into the
 * caller's map. nsiF032 and nsiF020 supply the path, the log label and the three element names,
 * and MainWindow's two loaders pair each one with its map.
 */
#include "model/nsireader.h"

#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/reftables.h"

#include <QFile>
#include <QXmlStreamReader>

NsiNameFile nsiF032()
{
    return {QStringLiteral("./nsi/F032.xml"), "F032", QStringLiteral("zap"), QStringLiteral("mcod"),
        QStringLiteral("nam_mok")};
}

NsiNameFile nsiF020()
{
    return {QStringLiteral("./nsi/F020.xml"), "F020", QStringLiteral("zap"),
        QStringLiteral("smocod"), QStringLiteral("nam_smok")};
}

NsiReadResult readNsiNames(const NsiNameFile& file, std::map<int, std::string>& table)
{
    NsiReadResult result;
    QFile in(file.path);
    if (!in.exists()) {
        DayLog::line(file.label + " file not found.");
        return result;
    }
    // found is set before the open attempt, so a file that exists but cannot be opened returns
    // found true with opened false.
    result.found = true;
    if (!in.open(QIODevice::ReadOnly)) {
        DayLog::line("Error open input buffer ");
        return result;
    }
    // The result comes wholly from the device overload, which sets found and opened itself.
    return readNsiNames(file, in, table);
}

NsiReadResult readNsiNames(const NsiNameFile& file, QIODevice& in, std::map<int, std::string>& table)
{
    NsiReadResult result;
    result.found = true;
    result.opened = true;

    // The reader takes the character encoding from the XML declaration.
    QXmlStreamReader xml(&in);
    bool inRecord = false;
    bool hasName = false;
    int code = 0;
    std::string name;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            break;
        if (xml.isStartElement()) {
            const QStringRef tag = xml.name();
            // Outside a record only the record tag matters; inside one, a nested record tag is
            // neither code nor name and is passed over, so records never nest.
            if (!inRecord) {
                if (tag == file.record) {
                    inRecord = true;
                    // Resetting per record keeps a record that lacks an element from inheriting
                    // the previous record's code or name.
                    hasName = false;
                    code = 0;
                    name.clear();
                }
            } else if (tag == file.codeElement) {
                // IncludeChildElements takes the text of child elements too; codeKey then turns "
                // 1001 " into 1001 and "A1" or "" into 0.
                code = RefTables::codeKey(
                    xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString());
            } else if (tag == file.nameElement) {
                name = xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
                // The name is stored untrimmed, but a name of blanks only counts as no name.
                hasName = name.find_first_not_of(" \t\r\n") != std::string::npos;
            }
        } else if (xml.isEndElement() && inRecord && xml.name() == file.record) {
            inRecord = false;
            // The table is written only at the record's closing tag, so a record cut off by an
            // error is never stored; a later record with the same code replaces the earlier name.
            if (code > 0 && hasName) {
                table[code] = name;
                ++result.stored;
            } else {
                ++result.skipped;
            }
        }
    }

    if (result.skipped > 0)
        DayLog::line(file.label + " file: " + std::to_string(result.skipped)
            + " record(s) without a name or a numeric code skipped.");
    if (xml.hasError()) {
        result.error = xml.errorString();
        DayLog::line(file.label + " file breaks off at line " + std::to_string(xml.lineNumber())
            + ": " + xml.errorString().toStdString() + " Only the "
            + std::to_string(result.stored) + " record(s) before it were read.");
    } else {
        result.complete = true;
    }
    return result;
}

void MainWindow::loadLpuNames()
{
    // The result is discarded; the outcome shows only in the day log.
    readNsiNames(nsiF032(), mLpuCodeName);
}

void MainWindow::loadSmoNames()
{
    readNsiNames(nsiF020(), mSmoCodeName);
}
