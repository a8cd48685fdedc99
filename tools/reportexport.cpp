/*
 * Turns a table model into CSV or an HTML table and prints HTML page by page. writeCsv builds each
 * row as text with appendField, encodes it through Encoder into a byte buffer, and writes it out
 * in chunks of about 64 KiB. saveCsv wraps that in a save file, so a failed write leaves the
 * target untouched. composeHtml escapes the texts, and with ansi first passes them through
 * Windows-1251, so the page shows what the ANSI CSV would hold. printHtml lays the HTML out on the
 * printer and paints the pages in the printer's range and order, counting them in PrintProgress.
 */
#include "tools/reportexport.h"
#include "model/savefile.h"

#include <QAbstractItemModel>
#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QPainter>
#include <QPrinter>
#include <QTextFrame>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextDocument>

namespace ReportExport {

namespace {

// QTextCodec::codecForName gives null when the codec is not available, and the callers then fall
// back to UTF-8 or to the text unchanged.
QTextCodec* ansiCodec() { return QTextCodec::codecForName("Windows-1251"); }

class Encoder
{
public:
    explicit Encoder(bool ansi)
        : m_codec(ansi ? ansiCodec() : nullptr)
    {
    }
    QByteArray operator()(const QString& text) const
    {
        // With no codec the text goes out as UTF-8.
        return m_codec ? m_codec->fromUnicode(text) : text.toUtf8();
    }

private:
    QTextCodec* m_codec;
};

bool needsQuotes(const QString& field)
{
    // A carriage return also forces quoting, so a CR LF inside a field stays within it.
    for (const QChar c : field)
        if (c == QLatin1Char(';') || c == QLatin1Char('"') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return true;
    return false;
}

// Each field ends with ';', the last one included. For example, a"b;c is written as "a""b;c";.
void appendField(QString& line, const QString& field)
{
    if (!needsQuotes(field)) {
        line += field;
    } else {
        line += QLatin1Char('"');
        for (const QChar c : field) {
            if (c == QLatin1Char('"'))
                line += QLatin1Char('"');
            line += c;
        }
        line += QLatin1Char('"');
    }
    line += QLatin1Char(';');
}

// The buffer is emptied whether the write worked or not. An empty buffer counts as written without
// touching the device, and any short write gives false.
bool writeAll(QIODevice& out, QByteArray& buffer)
{
    const qint64 size = buffer.size();
    const qint64 written = size ? out.write(buffer) : 0;
    buffer.resize(0);
    return written == size;
}

} // namespace

bool writeCsv(QIODevice& out, const QAbstractItemModel& rows, const Options& options)
{
    const Encoder encode(options.ansi);
    const int columns = rows.columnCount();
    QByteArray buffer;
    // 1 << 16 is 65536 bytes. The extra 4096 reserved lets a row that crosses the chunk size be
    // appended before the flush, usually without reallocating.
    constexpr int kChunk = 1 << 16;
    buffer.reserve(kChunk + 4096);
    QString line;
    // Titles take the same quoting and trailing ';' as the data fields.
    if (options.titles) {
        for (int c = 0; c < columns; ++c)
            appendField(line, rows.headerData(c, Qt::Horizontal).toString());
        line += QLatin1Char('\n');
        buffer += encode(line);
    }
    const int count = rows.rowCount();
    for (int r = 0; r < count; ++r) {
        // Resizing to zero keeps the line's capacity for the next row.
        line.resize(0);
        for (int c = 0; c < columns; ++c)
            appendField(line, rows.index(r, c).data().toString());
        line += QLatin1Char('\n');
        buffer += encode(line);
        // Flushed once the buffer reaches a chunk; whatever is left is written after the loop.
        if (buffer.size() >= kChunk && !writeAll(out, buffer))
            return false;
    }
    return writeAll(out, buffer);
}

bool saveCsv(const QString& path, const QAbstractItemModel& rows, const Options& options, QString* error)
{
    QSaveFile file(path);
    // error is written on every failure without a check, so it must not be null.
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    if (!writeCsv(file, rows, options)) {
        *error = file.errorString();
        // cancelWriting keeps the existing file at path as it was.
        file.cancelWriting();
        return false;
    }
    if (!commitSaveFile(file)) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QString composeHtml(const QAbstractItemModel& rows, const Options& options)
{
    QTextCodec* codec = options.ansi ? ansiCodec() : nullptr;
    const auto shown = [codec](const QString& text) {
        // The round trip through Windows-1251 turns every character it cannot hold into what its
        // encoder puts in its place, and the result is then escaped.
        return (codec ? codec->toUnicode(codec->fromUnicode(text)) : text).toHtmlEscaped();
    };
    QString html;
    html += QStringLiteral("<html>\n<head>\n");
    html += options.ansi ? QStringLiteral("<meta Content=\"Text/html; charset=windows-1251\">\n")
                         : QStringLiteral("<meta Content=\"Text/html; charset=utf-8\">\n");
    html += QStringLiteral("<title>%1</title>\n").arg(QStringLiteral("TITLE OF TABLE"));
    html += QStringLiteral("</head>\n<body bgcolor=#ffffff link=#5000A0>\n<table border=1 cellspacing=0 "
                           "cellpadding=2>\n");
    if (options.titles) {
        html += QStringLiteral("<thead><tr bgcolor=#f0f0f0>");
        const int columns = rows.columnCount();
        for (int c = 0; c < columns; ++c)
            html += QStringLiteral("<th>") + shown(rows.headerData(c, Qt::Horizontal).toString())
                + QStringLiteral("</th>");
        html += QStringLiteral("</tr></thead>\n");
    }
    const int count = rows.rowCount();
    for (int r = 0; r < count; ++r) {
        html += QStringLiteral("<tr>");
        const int columns = rows.columnCount();
        for (int c = 0; c < columns; ++c) {
            const QString text = rows.index(r, c).data().toString();
            // Cells are set at 7 points.
            html += QStringLiteral("<td bkcolor=0 style=\"font-size:7pt\">")
                + (text.isEmpty() ? QStringLiteral(" ") : shown(text)) + QStringLiteral("</td>");
        }
        html += QStringLiteral("</tr>\n");
    }
    html += QStringLiteral("</table>\n</body>\n</html>\n");
    return html;
}

bool printHtml(const QString& html, QPrinter& printer, PrintProgress* progress)
{
    QPainter painter;
    // When the printer cannot start, nothing is laid out and the result is false.
    if (!painter.begin(&printer))
        return false;
    QTextDocument document;
    document.setHtml(html);
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    // The layout measures against the printer, so line breaks and page breaks follow the printer's
    // resolution.
    layout->setPaintDevice(&printer);
    // 2 cm margins, given at the screen's resolution: the layout scales
    // them to the printer's.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen, 96 dots per inch are assumed.
    const qreal screenDpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    const int dpiY = printer.logicalDpiY();
    // 2 cm is 2 / 2.54 inch; at 96 dpi that gives 75.59, truncated to 75.
    const int margin = static_cast<int>((2 / 2.54) * screenDpi);
    QTextFrameFormat frame = document.rootFrame()->frameFormat();
    frame.setMargin(margin);
    document.rootFrame()->setFrameFormat(frame);
    // A page is the whole printable area; the margins come from the root frame.
    const QRectF body(0, 0, printer.width(), printer.height());
    document.setPageSize(body.size());
    const QFont numberFont(document.defaultFont());
    // The same margin in printer dots: 75 at 96 screen dpi with a 600 dpi printer gives 468.75.
    const qreal deviceMargin = margin * dpiY / screenDpi;
    // Right edge of the number at the right margin; its baseline lies one ascent plus 5 points
    // below the bottom margin.
    const QPointF numberAt(body.width() - deviceMargin, body.height() - deviceMargin
                                                            + QFontMetricsF(numberFont, &printer).ascent()
                                                            + 5 * dpiY / 72.0);

    // Stored only after the layout, so a reader sees 0 until then.
    const int pages = document.pageCount(); // lays the whole document out
    if (progress)
        progress->pages.store(pages);
    int first = printer.fromPage();
    int last = printer.toPage();
    // A range of 0 to 0 means no range was chosen, so the whole document prints.
    if (first == 0 && last == 0) {
        first = 1;
        last = pages;
    }
    // The range is clamped to the pages. With 5 pages, 3 to 10 becomes 3 to 5, and 7 to 9 becomes
    // 7 to 5, which prints nothing.
    first = qMax(1, first);
    last = qMin(pages, last);
    if (last < first)
        return painter.end(); // a range beyond the pages: nothing to print
    const bool ascending = printer.pageOrder() == QPrinter::FirstPageFirst;
    // After the swap, first is the higher page and the loop steps down to last.
    if (!ascending)
        qSwap(first, last);
    // The loop ends by the break at last, so newPage is called only between pages.
    for (int page = first;; page += ascending ? 1 : -1) {
        painter.save();
        // view is this page's slice of the one long laid-out document; the translation moves it to
        // the top of the sheet.
        const QRectF view(0, (page - 1) * body.height(), body.width(), body.height());
        painter.translate(body.left(), body.top() - (page - 1) * body.height());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        // Black text on white paper, whatever the desktop's palette.
        context.palette.setColor(QPalette::Text, Qt::black);
        layout->draw(&painter, context);
        // Clipping is lifted so that the number, which lies in the bottom margin, is drawn.
        painter.setClipping(false);
        painter.setFont(numberFont);
        const QString number = QString::number(page);
        // Right-aligned by subtracting the text's width; view.top() is added because the painter
        // is still translated to the page's slice.
        painter.drawText(qRound(numberAt.x() - painter.fontMetrics().horizontalAdvance(number)),
                         qRound(numberAt.y() + view.top()), number);
        painter.restore();
        if (progress)
            progress->printed.fetch_add(1);
        if (page == last)
            break;
        if (!printer.newPage())
            return false;
    }
    return painter.end();
}

// A script item "daily" gives "./daily.csv".
QString csvFileName(const QString& scriptItem) { return QStringLiteral("./") + scriptItem + QStringLiteral(".csv"); }

} // namespace ReportExport
