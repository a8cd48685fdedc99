/*
 * Checks every second row of a worksheet against the cases database and writes one CSV line per
 * row. readForm first turns the typed form into Options, where column 0 leaves a field out. run
 * then walks the rows and reads the NPOLIS and SNILS cells by their exact digits. It hands readers
 * for the row's cells to buildStatement, which adds one condition to a fixed SELECT for each field
 * that has a column. The first result row, the largest summa_ok by the ordering, becomes the
 * Payment that outputLine formats, and refused rows, failed queries and rows with lost digits are
 * counted in the Outcome that doneMessage sums up.
 */
#include "tools/payments.h"

#include "app/mainwindow.h"
#include "model/daylog.h"
#include "model/normalizers.h"
#include "xlsx/workbook.h"

#include <QIODevice>
#include <QMap>
#include <QRegularExpression>

namespace Payments {

const char* const kPuompNotConnected = "PUOMP DB is not connected \n so impossible to process \n nothing to do";
const char* const kBadLpuId = "LPU ID must be valid";
const char* const kDone = "Processing done \n check *out.csv file in original folder";

namespace {

// Indexed by Field, so the order must match the enum; fieldName, readForm's refusals and notNumber
// all read names from here.
constexpr const char* kFieldNames[FieldCount] = {"NPOLIS", "FAM",      "IM",       "OT",     "DR",  "SNILS", "USL_OK",
                                                 "DATE_Z_1", "DATE_Z_2", "PROFIL", "DS1", "SUMV",  "S_OSN"};

// A whole number as a cell shows it: "3", "-3", and also as the workbook
// shows a number cell under a format with places or thousands ("3.00",
// "1 000"). Anything else (letters, a fraction, an expression) is none.
std::optional<long long> wholeNumber(const QString& text)
{
    // Sign, then either one to three digits followed by one to five blank-separated groups of
    // three, or up to eighteen plain digits, then an optional point followed only by zeros. Both
    // forms stay within eighteen digits, so toLongLong cannot overflow.
    static const QRegularExpression re(QStringLiteral("^(-?)([0-9]{1,3}(?: [0-9]{3}){1,5}|[0-9]{1,18})(?:\\.0*)?$"));
    const QRegularExpressionMatch m = re.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const long long n = m.captured(2).remove(QLatin1Char(' ')).toLongLong();
    // "-0" gives 0. For "-1 000.00", group 1 is "-" and group 2 is "1 000", so the result is
    // -1000.
    return m.captured(1).isEmpty() ? n : -n;
}

// The normalised sum as a decimal number, or none. A point left at the end
// by a currency's abbreviation ("1 234.50р." gives "1234.50.") carries no
// value and goes; a sum shown without its leading zero (".50") gets it.
std::optional<std::string> decimalSum(std::string sum)
{
    // "1234.50." becomes "1234.50", and "." becomes "", which the pattern below then refuses.
    while (!sum.empty() && sum.back() == '.')
        sum.pop_back();
    if (!sum.empty() && sum.front() == '.')
        sum.insert(sum.begin(), '0');
    // Only digits with an optional fractional part are accepted, so a minus sign, a comma or a
    // blank left by the normaliser gives none.
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,18}(\\.[0-9]{1,18})?$"));
    if (!re.match(QString::fromStdString(sum)).hasMatch())
        return std::nullopt;
    return sum;
}

} // namespace

const char* fieldName(Field field)
{
    // A value outside the enum gives an empty name rather than reading past the table.
    return field >= 0 && field < FieldCount ? kFieldNames[field] : "";
}

bool validLpuId(const QString& text)
{
    // The code goes into the statement as a number: a letter O for a zero
    // would make every row's statement fail or find nothing.
    return Normalize::isDigitCode(text.toStdString(), 6);
}

// The organisation code is not copied into the result; the caller sets lpuId after checking it
// with validLpuId.
std::optional<Options> readForm(const Form& form, QString* refusal)
{
    Options o;
    const std::optional<int> start =
        ExcelTool::positiveNumber(form.startRow, QStringLiteral("Start from row"), ExcelTool::kMaxRow, refusal);
    if (!start)
        return std::nullopt;
    o.startRow = *start;
    // An empty field keeps the 0 of the value-initialised array, so buildStatement skips it.
    for (int f = 0; f < FieldCount; ++f) {
        if (form.columns[f].isEmpty())
            continue;
        // The first bad field ends the reading, and its refusal is labelled like "FAM column".
        const std::optional<int> column = ExcelTool::positiveNumber(
            form.columns[f], QStringLiteral("%1 column").arg(QLatin1String(kFieldNames[f])), ExcelTool::kMaxColumn,
            refusal);
        if (!column)
            return std::nullopt;
        o.columns[f] = *column;
    }
    return o;
}

// Conditions are appended in Field order. In every appended piece, each '%s' is followed by one
// binding call (text, date, integer or number) that fills it, in the same order.
std::optional<BoundStatement> buildStatement(const Options& o, const std::function<QString(int column)>& cell,
                                             QString* refusal, const std::function<QString(int column)>& identifier,
                                             const std::function<bool(int column, double* value)>& number)
{
    BoundStatement st("SELECT DISTINCT  sl.summa_ok sump,s.datedoc dschet,s.number FROM DOC_CASES_FROM_MO_MTR sl, "
                      "DOC_REESTR_FROM_MO_MTR s,REF_PATIENTS p,REF_USLMEDHELP uo,DOC_Z_CASES_FROM_MO_MTR zs,REF_MO mo,"
                      "REF_MKB mkb,REF_PROFMEDHELP profil WHERE ");
    // The join conditions close the WHERE head, so every field's condition below can start with
    // "and".
    st.append("s.id=sl.reestr_from_mo_mtr and sl.patient=p.id and sl.uslmedhelp=uo.id and "
              "sl.Z_CASES_FROM_MO_MTR=zs.id and s.mo=mo.id and sl.profmedhelp=profil.id and sl.ds_osn=mkb.id ");

    auto v = [&](Field f) { return cell(o.columns[f]); };
    // Identifier cells come from identifier when it is given, and otherwise from the plain cell
    // text, as with the default nullptr.
    auto id = [&](Field f) { return identifier ? identifier(o.columns[f]) : cell(o.columns[f]); };
    // Returns nullopt so that a case can hand it straight back. refusal may be null, and then only
    // the failure is reported.
    auto notNumber = [&](Field f, const QString& text) {
        if (refusal)
            *refusal = QStringLiteral("the %1 cell is not a number: '%2'").arg(QLatin1String(kFieldNames[f]), text);
        return std::nullopt;
    };
    // A cell read as a date is bound as "dd.MM.yyyy", so 5 March 2020 gives "05.03.2020". Any
    // other text is bound trimmed, as it stands.
    auto date = [&](Field f) {
        const QString text = v(f);
        const QDate d = ExcelTool::cellDate(text);
        st.date(d, (d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : text.trimmed()).toStdString());
    };

    for (int i = 0; i < FieldCount; ++i) {
        const Field f = Field(i);
        // Column 0 means the field takes no part, so it adds no condition.
        if (o.columns[f] == 0)
            continue;
        switch (f) {
        case Npolis:
            // NPOLIS is normalised with normalizeENP, the same call run uses for the ENP that goes
            // into the output line.
            st.append("and '%s' = sl.snpolis ").text(MainWindow::normalizeENP(id(f).toStdString()));
            break;
        case Fam:
            // UPPER on both sides makes the name match regardless of case.
            st.append("and UPPER('%s') = UPPER(p.FAM) ").text(v(f).toStdString());
            break;
        case Im:
            st.append("and UPPER('%s') = UPPER(p.IM) ").text(v(f).toStdString());
            break;
        case Ot: {
            // A person without a patronymic: the database holds NULL or an
            // empty text, and a comparison with NULL finds nobody.
            const QString ot = v(f);
            // A cell of blanks only also counts as empty.
            if (ot.trimmed().isEmpty())
                st.append("and (p.OT is null or '%s' = p.OT) ").text(std::string());
            else
                st.append("and UPPER('%s') = UPPER(p.OT) ").text(ot.toStdString());
            break;
        }
        case Dr:
            // The date is bound after the piece is appended, because the binding fills that
            // piece's '%s'.
            st.append("and CONVERT(datetime, '%s') = p.BIRTHDAY ");
            date(f);
            break;
        case Snils: {
            // The patients' SNILS are held as digits or in the dashed form:
            // a SNILS written either way finds both.
            const Normalize::SnilsForms forms = Normalize::snilsForms(id(f).toStdString());
            // Both forms are bound; when they are equal the IN list simply repeats the value.
            st.append("and p.SNILS in ('%s', '%s') ").text(forms.digits).text(forms.dashed);
            break;
        }
        case UslOk:
        case SOsn: {
            const QString text = v(f);
            // "3" and "3.00" give 3, while "3.5" or "three" end the statement with a refusal.
            const std::optional<long long> n = wholeNumber(text);
            if (!n)
                return notNumber(f, text);
            st.append(f == UslOk ? SqlText("and %s = uo.code ") : SqlText("and %s = sl.s_osn "));
            // Bound as an integer, so the comparison is with a number and not a quoted text.
            st.integer(*n);
            break;
        }
        case DateZ1:
            st.append("and CONVERT(datetime, '%s') = zs.date_z_1 ");
            date(f);
            break;
        case DateZ2:
            st.append("and CONVERT(datetime, '%s') = zs.date_z_2 ");
            date(f);
            break;
        case Profil:
            st.append("and '%s' = profil.code ").text(v(f).toStdString());
            break;
        case Ds1:
            st.append("and '%s' = mkb.codest ").text(v(f).toStdString());
            break;
        case Sumv: {
            // A number cell is its stored number, whatever its format shows
            // (1234.5 under "#,##0" shows "1 235"); only a text is read.
            const QString text = v(f);
            double stored = 0;
            std::optional<std::string> sum;
            // The number path is taken only when number is given and the cell holds a number. If
            // Money cannot take the value, sum stays none and the row is refused with the shown
            // text.
            if (number && number(o.columns[f], &stored)) {
                bool ok = false;
                const Money money = Money::fromDouble(stored, &ok);
                if (ok)
                    sum = money.toCompactString();
            } else {
                // Text goes through the sum normaliser first and then through decimalSum, which
                // must still see a plain decimal.
                sum = decimalSum(MainWindow::normalizeSum(text.toStdString()));
            }
            if (!sum)
                return notNumber(f, text);
            st.append("and %s = sl.summa ").number(*sum);
            break;
        }
        // Never reached by the loop; it is listed only to complete the switch over the enum.
        case FieldCount:
            break;
        }
    }
    // The code is bound as a number, which is why validLpuId accepts digits only.
    st.append("and mo.codest = %s").number(o.lpuId);
    // Descending order puts the largest summa_ok first, and run reads only that first row.
    st.append(" order by sl.summa_ok desc");
    return st;
}

std::string outputLine(const std::string& enp, const Payment& payment)
{
    // A row with nothing found and ENP "1234" gives "1234;-1;;", since dschet and number stay
    // empty.
    return enp + ";" + (payment.found ? payment.sump.toCompactString() : std::string("-1")) + ";" + payment.dschet
        + ";" + payment.number;
}

ExcelTool::Outcome run(const Options& options, const xlsx::Worksheet& sheet, const QSqlDatabase& db, QIODevice& out,
                       const ExcelTool::Hooks& hooks)
{
    ExcelTool::Outcome outcome;
    // lastRow is inclusive, as the loop condition shows.
    const int last = ExcelTool::lastRow(sheet);
    // Steps by two from startRow: with start 3 and last row 8, rows 3, 5 and 7 are checked.
    for (int row = options.startRow; row <= last; row += 2) {
        // Checked before each row, so every line already written stays in out.
        if (hooks.stopRequested && hooks.stopRequested()) {
            outcome.status = ExcelTool::Outcome::Stopped;
            return outcome;
        }
        // Worksheet::text takes the column first, then the row.
        auto cell = [&sheet, row](int column) { return sheet.text(column, row); };
        // The identifier cells by their exact digits; one that has lost them
        // is not sent with a wrong value.
        bool lost = false;
        QMap<int, QString> identifiers;
        // NPOLIS and SNILS may share a column; the contains check reads that column once and logs
        // its lost digits once.
        for (const Field f : {Npolis, Snils}) {
            const int column = options.columns[f];
            if (column == 0 || identifiers.contains(column))
                continue;
            const ExcelTool::IdentifierCell id = ExcelTool::identifierCell(sheet, column, row);
            // The row is logged with the text the cell shows, and it is still written below as an
            // unpaid line.
            if (id.lostDigits) {
                DayLog::line(ExcelTool::lostDigitsText(row, column, id.shown));
                lost = true;
            }
            identifiers.insert(column, id.text);
        }
        auto identifier = [&identifiers](int column) { return identifiers.value(column); };
        const std::string enp =
            options.columns[Npolis] ? MainWindow::normalizeENP(identifier(options.columns[Npolis]).toStdString()) : "";

        Payment payment;
        QString refusal;
        // A row with lost digits counts only in lostDigits, not in failed, and no statement is
        // built for it.
        if (lost) {
            ++outcome.lostDigits;
        } else if (const std::optional<BoundStatement> statement = buildStatement(
                       options, cell, &refusal, identifier,
                       [&sheet, row](int column, double* value) { return sheet.number(column, row, value); });
                   !statement) {
            DayLog::line(QStringLiteral("Row %1: %2; nothing sent").arg(row).arg(refusal));
            ++outcome.failed;
        } else {
            DayLog::line(statement->pasted());
            SqlRun query(db, *statement);
            // sump is found by name, while dschet and number are read at positions 1 and 2, which
            // follow the SELECT list.
            const int cSump = query.column("sump");
            // Only the first result row is used; any later rows are ignored.
            if (query.ok() && query.next() && cSump >= 0) {
                payment.found = true;
                payment.sump = Money::fromVariant(query.value(cSump));
                payment.dschet = SqlValue::text(query.value(1));
                payment.number = SqlValue::text(query.value(2));
            }
            // A query that ran but found no row is not a failure, only an unpaid line.
            if (!query.ok())
                ++outcome.failed;
            // The error text is logged even when empty, so each sent row leaves the same number of
            // log lines.
            DayLog::line(query.errorText());
            DayLog::line("sump: " + (payment.found ? SqlValue::text(query.value(cSump)) : std::string()) +
                         " [std::string]");
            DayLog::line("sump: " + (payment.found ? payment.sump.toCompactString() : std::string("-1")) + "f");
        }

        std::string line = outputLine(enp, payment) + "\n";
        // A short write ends the run as Failed; the row is not counted in rows.
        if (out.write(line.data(), qint64(line.size())) != qint64(line.size())) {
            outcome.status = ExcelTool::Outcome::Failed;
            outcome.text = out.errorString();
            return outcome;
        }
        // rows counts every line written, unpaid ones included.
        ++outcome.rows;
        if (hooks.progress)
            hooks.progress(row);
    }
    return outcome;
}

QString doneMessage(const ExcelTool::Outcome& outcome)
{
    // The summaries are appended after kDone; they add text only when their counts call for it.
    return QString::fromUtf8(kDone) + ExcelTool::failedSummary(outcome.failed)
        + ExcelTool::lostDigitsSummary(outcome.lostDigits);
}

} // namespace Payments
