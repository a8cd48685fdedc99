/*
 * Builds the program-wide reference maps from compiled-in text rows and turns code texts into
 * integer keys. Each row array expands one kind of row macro from model/reftables_data.inc and
 * ends in a row of null pointers. The build functions walk an array up to that row, keying each
 * row with codeKey. The globals are filled from them during static initialisation.
 */
#include "model/reftables.h"

#include <limits>

namespace RefTables {

int codeKey(const std::string& code)
{
    size_t b = 0, e = code.size();
    while (b < e && (code[b] == ' ' || code[b] == '\t' || code[b] == '\r' || code[b] == '\n'))
        ++b;
    while (e > b && (code[e - 1] == ' ' || code[e - 1] == '\t' || code[e - 1] == '\r' || code[e - 1] == '\n'))
        --e;
    // A text of blanks only is empty once trimmed and reads as 0.
    if (b == e)
        return 0;
    long long value = 0;
    for (size_t i = b; i < e; ++i) {
        const char c = code[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        // Checked after every digit in a 64-bit sum that cannot itself overflow: "2147483648"
        // passes at 214748364, then reaches 2147483648 and returns 0.
        if (value > std::numeric_limits<int>::max())
            return 0;
    }
    return int(value);
}

// operator[] inserts an empty name for an unknown code, so the map grows with such lookups.
std::string smoName(int code) { return mSmoCodeName[code]; }

} // namespace RefTables

namespace {

struct TextRow {
    const char* code;
    const char* first;
    const char* second;
};

const TextRow smoRows[] = {
#define SMO_ROW(code, name) {code, name, ""},
#include "model/reftables_data.inc"
    {nullptr, nullptr, nullptr}};

const TextRow lpuRows[] = {
#define LPU_ROW(code, name, oid) {code, name, oid},
#include "model/reftables_data.inc"
    {nullptr, nullptr, nullptr}};

const TextRow smoIdRows[] = {
#define SMO_ID_ROW(number, code) {number, code, ""},
#include "model/reftables_data.inc"
    {nullptr, nullptr, nullptr}};

std::map<int, std::string> buildSmoCodeName()
{
    std::map<int, std::string> table;
    for (const TextRow* r = smoRows; r->code; ++r)
        table[RefTables::codeKey(r->code)] = r->first;
    return table;
}

std::map<int, std::string> buildLpuCodeName()
{
    std::map<int, std::string> table;
    for (const TextRow* r = lpuRows; r->code; ++r)
        table[RefTables::codeKey(r->code)] = r->first;
    return table;
}

std::map<int, std::string> buildLpuIdFrmo()
{
    std::map<int, std::string> table;
    for (const TextRow* r = lpuRows; r->code; ++r)
        table[RefTables::codeKey(r->code)] = r->second;
    return table;
}

std::map<int, int> buildSmoIdCode()
{
    std::map<int, int> table;
    // A row with number "3" and code "01001" would map 3 to 1001.
    for (const TextRow* r = smoIdRows; r->code; ++r)
        table[RefTables::codeKey(r->code)] = RefTables::codeKey(r->first);
    return table;
}

} // namespace

std::map<int, std::string> mSmoCodeName = buildSmoCodeName();
std::map<int, std::string> mLpuCodeName = buildLpuCodeName();
std::map<int, std::string> mLpuIdFrmo = buildLpuIdFrmo();
std::map<int, int> mSmoIdCode = buildSmoIdCode();
