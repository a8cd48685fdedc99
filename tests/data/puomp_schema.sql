-- The cases database (PUOMP_DATA_YK) as the program reads it: the medical
-- cases that organisations billed, their registers and treatment episodes,
-- and the reference tables they point to. Written from the tables' column
-- lists, independently of the program's own statements. Dates are ISO texts
-- ("yyyy-MM-dd"), declared DATE.
-- Texts compare as with the server's case-insensitive collation: COLLATE
-- NOCASE, which the substitute gives the server's rules (any alphabet,
-- trailing blanks ignored); other SQLite tools read it as ASCII NOCASE.

-- One row per billed case.
CREATE TABLE DOC_CASES_FROM_MO_MTR (
    ID                  INTEGER PRIMARY KEY,
    REESTR_FROM_MO_MTR  INTEGER,   -- DOC_REESTR_FROM_MO_MTR.ID
    Z_CASES_FROM_MO_MTR INTEGER,   -- DOC_Z_CASES_FROM_MO_MTR.ID
    PATIENT             INTEGER,   -- REF_PATIENTS.ID
    USLMEDHELP          INTEGER,   -- REF_USLMEDHELP.ID
    PROFMEDHELP         INTEGER,   -- REF_PROFMEDHELP.ID
    DS_OSN              INTEGER,   -- REF_MKB.ID
    SNPOLIS             TEXT COLLATE NOCASE,      -- ENP
    NPOLIS              TEXT COLLATE NOCASE,      -- old-style policy number
    NUMBER              TEXT COLLATE NOCASE,      -- invoice number
    NHISTORY            TEXT COLLATE NOCASE,
    DATE_IN_CASE        DATE,
    DATEDOC             DATE,
    OPLATA_OTCHET       INTEGER,   -- 1 or 2: paid
    STATUS              INTEGER,   -- read when OPLATA_OTCHET is NULL
    SUMMA               REAL,      -- billed sum
    SUMMA_OK            REAL,      -- paid sum
    S_OSN               INTEGER    -- payment basis
);

-- Registers (invoices) of a medical organisation to an insurer.
CREATE TABLE DOC_REESTR_FROM_MO_MTR (
    ID      INTEGER PRIMARY KEY,
    MO      INTEGER,               -- REF_MO.ID
    SMO     INTEGER,               -- REF_SMO.ID
    TITLE   TEXT COLLATE NOCASE,
    NUMBER  TEXT COLLATE NOCASE,
    DATEDOC DATE
);

-- Treatment episodes: start and end, paid sum.
CREATE TABLE DOC_Z_CASES_FROM_MO_MTR (
    ID       INTEGER PRIMARY KEY,
    DATE_Z_1 DATE,
    DATE_Z_2 DATE,
    SUMP     REAL
);

CREATE TABLE REF_MO (
    ID     INTEGER PRIMARY KEY,
    CODEST TEXT COLLATE NOCASE,                   -- six-digit organisation code
    TITLE  TEXT
 COLLATE NOCASE);

-- Conditions of care.
CREATE TABLE REF_USLMEDHELP (
    ID    INTEGER PRIMARY KEY,
    CODE  INTEGER,
    TITLE TEXT
 COLLATE NOCASE);

CREATE TABLE REF_SMO (
    ID    INTEGER PRIMARY KEY,
    CODE  TEXT COLLATE NOCASE,
    TITLE TEXT
 COLLATE NOCASE);

-- Diagnoses.
CREATE TABLE REF_MKB (
    ID     INTEGER PRIMARY KEY,
    CODEST TEXT COLLATE NOCASE,
    TITLE  TEXT
 COLLATE NOCASE);

CREATE TABLE REF_PATIENTS (
    ID       INTEGER PRIMARY KEY,
    FAM      TEXT COLLATE NOCASE,
    IM       TEXT COLLATE NOCASE,
    OT       TEXT COLLATE NOCASE,
    BIRTHDAY DATE,
    SNILS    TEXT
 COLLATE NOCASE);

-- Care profiles.
CREATE TABLE REF_PROFMEDHELP (
    ID    INTEGER PRIMARY KEY,
    CODE  TEXT COLLATE NOCASE,
    TITLE TEXT
 COLLATE NOCASE);

CREATE INDEX cases_snpolis ON DOC_CASES_FROM_MO_MTR (SNPOLIS);
CREATE INDEX cases_npolis ON DOC_CASES_FROM_MO_MTR (NPOLIS);
