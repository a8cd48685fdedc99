// Report scripts (*.sqlm), worked into the statement to send as the report
// tab loads them. What is sent must pass the same refusal as the file.

#include "fuzzing.h"

#include "tools/reportscript.h"

#include <string>

REGTOOLS_FUZZ_TARGET(data, size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ReportScript::Prepared p = ReportScript::prepare(text, QDate(2026, 1, 1), QDate(2026, 12, 31));
    if (p.refused) {
        FUZZ_CHECK(!p.refusedBy.empty() && p.sql.empty());
        return;
    }
    FUZZ_CHECK(p.server == ReportScript::COD || p.server == ReportScript::SMO || p.server == ReportScript::SMEV
               || p.server == ReportScript::PUOMP);
    const std::string word = ReportScript::refusedWord(p.sql, p.server);
    if (!word.empty())
        std::fprintf(stderr, "sent text holds \"%s\"\n", word.c_str());
    FUZZ_CHECK(word.empty());
}
