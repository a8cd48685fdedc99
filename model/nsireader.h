#pragma once

#include <QString>

class QIODevice;

#include <map>
#include <string>

class QIODevice;

// Reader of the federal reference lists of names (F032 medical organisations,
// F020 insurers): XML files whose "zap" records each carry a code element and
// a name element. Element names are matched by local name, exactly; a record
// counts wherever it stands in the tree.
struct NsiNameFile {
    QString path;       // relative to the working directory
    std::string label;  // "F032" / "F020", for the log
    QString record;     // "zap"
    QString codeElement;
    QString nameElement;
};

// ./nsi/F032.xml: mcod -> nam_mok; ./nsi/F020.xml: smocod -> nam_smok.
NsiNameFile nsiF032();
NsiNameFile nsiF020();

struct NsiReadResult {
    bool found = false;    // the file exists
    bool opened = false;   // and could be opened
    bool complete = false; // it was read to its end without a fault
    int stored = 0;        // records merged into the table
    int skipped = 0;       // records without a name or a numeric code
    QString error;         // the XML fault, when not complete
};

// Merges the file's records into `table`: each complete record sets the row
// of its code to its name. A record without a name (or with an empty one),
// or without a positive decimal code, is skipped, so it neither wipes a
// name nor makes the key 0. A record still open when the file ends, or
// anything after a fault, is not read; the records before stay merged.
// Writes to the day log: "<label> file not found." for a missing file,
// "Error open input buffer " when it cannot be opened, and a line each for
// skipped records and for a file that breaks off.
NsiReadResult readNsiNames(const NsiNameFile& file, std::map<int, std::string>& table);

// The same over an open device (the file's path is then only its label's
// concern): what readNsiNames reads once the file is open.
NsiReadResult readNsiNames(QIODevice& device, const NsiNameFile& file, std::map<int, std::string>& table);

// ./nsi/F032.xml into the medical-organisation names, ./nsi/F020.xml into
// the insurer names: what the window's loadLpuNames and loadSmoNames do.
NsiReadResult loadLpuNames();
NsiReadResult loadSmoNames();
