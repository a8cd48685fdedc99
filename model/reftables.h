#pragma once

#include <map>
#include <string>

// Program-wide lookup tables, built with their compiled-in rows before main
// runs (rows in model/reftables_data.inc) and only looked up afterwards, on
// the GUI thread. Look keys up with operator[]: a missing key reads as an
// empty text (0 in mSmoIdCode) and is added with that value.
//
// Insurer codes are five digits (two region digits, three insurer digits)
// held as decimal integers, so "01001" is the key 1001.

// Insurer code -> insurer name.
extern std::map<int, std::string> mSmoCodeName;
// Six-digit medical-organisation code -> short name; ./nsi/F032.xml adds and
// replaces rows at start-up.
extern std::map<int, std::string> mLpuCodeName;
// Six-digit medical-organisation code -> its OID in the federal register of
// medical organisations (may be empty).
extern std::map<int, std::string> mLpuIdFrmo;
// Small insurer number -> five-digit insurer code.
extern std::map<int, int> mSmoIdCode;

namespace RefTables {

// A code text read as a decimal key: "01001" -> 1001. Blanks around it are
// allowed; an empty, signed or non-numeric text (or one too large for an
// int) gives 0, which no table holds.
int codeKey(const std::string& code);

// The insurer name for a five-digit insurer code from mSmoCodeName (empty,
// and added so, when the table lacks the code).
std::string smoName(int code);

} // namespace RefTables
