#pragma once

// The kind of identifier a person lookup uses. The numbers are part of the
// interface: the command line and the callers pass them as numbers, and the
// int underlying type keeps any number a defined value of the type.
enum class IdentyType : int {
    ENP = 0,   // single policy number, in the lookup's value
    POLIS = 1, // old-style policy number, in the value
    SNILS = 2, // pension insurance number, in the value
    FIO = 3,   // surname, first name, patronymic and birth date (sF, sI, sO, sDR)
    DUL = 4,   // identity document: "series|number|type code" in the value
    OIP = 5,   // the federal register's person identifier, in the value
};
