// The main window's form and the login dialog's form: every widget where the
// rest of the program expects it, with its captions and start state, the
// pages of the tab widget, the compiled-in pictures, and a tidy layout.
#include <QtTest>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

#include <map>
#include <set>

// The test program compiles its own copy of the generated headers from the
// same .ui files (a path relative to this file lets AUTOUIC find them).
#include "../app/ui_authwindow.h"
#include "../app/ui_mainwindow.h"

namespace {

// One row of kWidgets. The name doubles as the QtTest data tag that widgets() reads back. cls is
// compared with the exact class name from the meta-object, so a subclass of the listed class
// fails. parent is compared with the objectName of the direct parent widget, not of any further
// ancestor.
struct WidgetRow { const char* name; const char* cls; const char* parent; };
// One row of kTexts. property is looked up by name through QObject::property. value is decoded as
// UTF-8 by u8, so Cyrillic text and escaped characters survive; name and property are plain ASCII
// and are read as Latin-1.
struct TextRow { const char* name; const char* property; const char* value; };
// One row of kTabs. There is no index field: a row's position in kTabs is the tab index that
// pages() checks it against.
struct TabRow { const char* name; const char* title; const char* toolTip; };

// name, class, parent
static const WidgetRow kWidgets[] = {
    {"centralwidget", "QWidget", "MainWindow"},
    {"l_stateTitile", "QLabel", "centralwidget"},
    {"l_state", "QLabel", "centralwidget"},
    {"tabWidget", "QTabWidget", "centralwidget"},
    {"progressBar", "QProgressBar", "centralwidget"},
    {"tw_Editor", "QTabWidget", "tab_6"},
    {"menubar", "QMenuBar", "MainWindow"},
    {"statusbar", "QStatusBar", "MainWindow"},
    {"groupBox_6", "QGroupBox", "tab"},
    {"pb_DN", "QPushButton", "groupBox_6"},
    {"pb_PROF", "QPushButton", "groupBox_6"},
    {"pb_DNStat", "QPushButton", "groupBox_6"},
    {"groupBox_7", "QGroupBox", "tab"},
    {"pb_AttachReq", "QPushButton", "groupBox_7"},
    {"pb_AttachDetach", "QPushButton", "groupBox_7"},
    {"groupBox_8", "QGroupBox", "tab_10"},
    {"pb_ExportK", "QPushButton", "groupBox_8"},
    {"label_14", "QLabel", "groupBox_8"},
    {"cb_KFormatting", "QCheckBox", "groupBox_8"},
    {"label_15", "QLabel", "groupBox_8"},
    {"de_K", "QDateEdit", "groupBox_8"},
    {"le_smoK", "QLineEdit", "groupBox_8"},
    {"groupBox_9", "QGroupBox", "tab_10"},
    {"pb_ExportKL", "QPushButton", "groupBox_9"},
    {"le_KLFile", "QLineEdit", "groupBox_9"},
    {"pb_pickKList", "QPushButton", "groupBox_9"},
    {"label_34", "QLabel", "groupBox_9"},
    {"le_KReason", "QLineEdit", "groupBox_9"},
    {"cb_KLFormatting", "QCheckBox", "groupBox_9"},
    {"label_35", "QLabel", "groupBox_9"},
    {"le_smoKL", "QLineEdit", "groupBox_9"},
    {"label_39", "QLabel", "groupBox_9"},
    {"pb_GetInfo", "QPushButton", "tab_3"},
    {"groupBox", "QGroupBox", "tab_3"},
    {"rb_LocalBD", "QRadioButton", "groupBox"},
    {"rb_FERZL", "QRadioButton", "groupBox"},
    {"groupBox_2", "QGroupBox", "tab_3"},
    {"rb_InfoFIO", "QRadioButton", "groupBox_2"},
    {"label_25", "QLabel", "groupBox_2"},
    {"label_24", "QLabel", "groupBox_2"},
    {"label_23", "QLabel", "groupBox_2"},
    {"le_OT", "QLineEdit", "groupBox_2"},
    {"label_26", "QLabel", "groupBox_2"},
    {"le_IM", "QLineEdit", "groupBox_2"},
    {"le_FAM", "QLineEdit", "groupBox_2"},
    {"de_InfoDR", "QDateEdit", "groupBox_2"},
    {"rb_SnilsM", "QRadioButton", "groupBox_2"},
    {"rb_PolisM", "QRadioButton", "groupBox_2"},
    {"label_5", "QLabel", "groupBox_2"},
    {"le_Manual", "QLineEdit", "groupBox_2"},
    {"cb_InfoMen", "QCheckBox", "groupBox_2"},
    {"rb_InfoDul", "QRadioButton", "groupBox_2"},
    {"rb_InfoOip", "QRadioButton", "groupBox_2"},
    {"pb_ValidateEnp", "QPushButton", "tab_3"},
    {"pb_ExportCases", "QPushButton", "tab_3"},
    {"pb_FindOips", "QPushButton", "tab_3"},
    {"groupBox_5", "QGroupBox", "tab_8"},
    {"rb_AttMevra", "QRadioButton", "groupBox_5"},
    {"rb_AttFerzl", "QRadioButton", "groupBox_5"},
    {"gb_AtachSingle", "QGroupBox", "tab_8"},
    {"rb_Attach", "QRadioButton", "gb_AtachSingle"},
    {"de_AttDoctorDate", "QDateEdit", "gb_AtachSingle"},
    {"de_AttDate", "QDateEdit", "gb_AtachSingle"},
    {"le_AttSubDiv", "QLineEdit", "gb_AtachSingle"},
    {"rb_Detach", "QRadioButton", "gb_AtachSingle"},
    {"le_AttEnp", "QLineEdit", "gb_AtachSingle"},
    {"label_29", "QLabel", "gb_AtachSingle"},
    {"label_18", "QLabel", "gb_AtachSingle"},
    {"label_28", "QLabel", "gb_AtachSingle"},
    {"le_AttDoctor", "QLineEdit", "gb_AtachSingle"},
    {"cb_AttAreaType", "QComboBox", "gb_AtachSingle"},
    {"label_16", "QLabel", "gb_AtachSingle"},
    {"label_32", "QLabel", "gb_AtachSingle"},
    {"le_AttArea", "QLineEdit", "gb_AtachSingle"},
    {"cb_AttSync", "QCheckBox", "gb_AtachSingle"},
    {"le_AttMo", "QLineEdit", "gb_AtachSingle"},
    {"label_31", "QLabel", "gb_AtachSingle"},
    {"cb_AttMethod", "QComboBox", "gb_AtachSingle"},
    {"label_17", "QLabel", "gb_AtachSingle"},
    {"label_30", "QLabel", "gb_AtachSingle"},
    {"pb_AttGo", "QPushButton", "gb_AtachSingle"},
    {"le_AttMoDepId", "QLineEdit", "gb_AtachSingle"},
    {"label_37", "QLabel", "gb_AtachSingle"},
    {"le_AttMoId", "QLineEdit", "gb_AtachSingle"},
    {"label_38", "QLabel", "gb_AtachSingle"},
    {"cb_AttAutoIds", "QCheckBox", "gb_AtachSingle"},
    {"gm_AttachMulti", "QGroupBox", "tab_8"},
    {"le_ALFile", "QLineEdit", "gm_AttachMulti"},
    {"pb_pickAList", "QPushButton", "gm_AttachMulti"},
    {"de_ALDate", "QDateEdit", "gm_AttachMulti"},
    {"label_36", "QLabel", "gm_AttachMulti"},
    {"cb_ALDate", "QCheckBox", "gm_AttachMulti"},
    {"pb_AttachSync", "QPushButton", "gm_AttachMulti"},
    {"rb_ASync", "QRadioButton", "gm_AttachMulti"},
    {"rb_AAttach", "QRadioButton", "gm_AttachMulti"},
    {"pb_processExcel", "QPushButton", "tab_2"},
    {"pb_getExcel", "QPushButton", "tab_2"},
    {"le_excelFile", "QLineEdit", "tab_2"},
    {"plainTextEdit", "QPlainTextEdit", "tab_2"},
    {"gb_Fields", "QGroupBox", "tab_2"},
    {"cb_AddFIO", "QCheckBox", "gb_Fields"},
    {"cb_AddDR", "QCheckBox", "gb_Fields"},
    {"cb_AddENP", "QCheckBox", "gb_Fields"},
    {"cb_AddSNILS", "QCheckBox", "gb_Fields"},
    {"cb_AddSMO", "QCheckBox", "gb_Fields"},
    {"cb_AddLPU", "QCheckBox", "gb_Fields"},
    {"cb_AddDS", "QCheckBox", "gb_Fields"},
    {"cb_AddDBeg", "QCheckBox", "gb_Fields"},
    {"cb_AddDEnd", "QCheckBox", "gb_Fields"},
    {"cb_AddDAttach", "QCheckBox", "gb_Fields"},
    {"cb_AddPolis", "QCheckBox", "gb_Fields"},
    {"cb_AddActive", "QCheckBox", "gb_Fields"},
    {"cb_AddCases", "QCheckBox", "gb_Fields"},
    {"cb_AddDul", "QCheckBox", "gb_Fields"},
    {"groupBox_3", "QGroupBox", "tab_2"},
    {"le_TargetCol", "QLineEdit", "groupBox_3"},
    {"label_3", "QLabel", "groupBox_3"},
    {"rb_Polis", "QRadioButton", "groupBox_3"},
    {"rb_SNILS", "QRadioButton", "groupBox_3"},
    {"label_2", "QLabel", "groupBox_3"},
    {"le_SpD", "QLineEdit", "groupBox_3"},
    {"rb_SpFIO", "QRadioButton", "groupBox_3"},
    {"le_Sheet", "QLineEdit", "groupBox_3"},
    {"le_SpO", "QLineEdit", "groupBox_3"},
    {"le_SpI", "QLineEdit", "groupBox_3"},
    {"label_4", "QLabel", "groupBox_3"},
    {"label", "QLabel", "groupBox_3"},
    {"le_SpF", "QLineEdit", "groupBox_3"},
    {"le_StartIndex", "QLineEdit", "groupBox_3"},
    {"label_33", "QLabel", "groupBox_3"},
    {"le_EWriteCoumn", "QLineEdit", "groupBox_3"},
    {"cb_EWriteToSource", "QCheckBox", "groupBox_3"},
    {"cb_ESingleCell", "QCheckBox", "groupBox_3"},
    {"groupBox_4", "QGroupBox", "tab_2"},
    {"rb_EMEVRA", "QRadioButton", "groupBox_4"},
    {"rb_EFERZL", "QRadioButton", "groupBox_4"},
    {"ReportsView", "QTableView", "tab_5"},
    {"pb_GetReport", "QPushButton", "tab_5"},
    {"cb_Report", "QComboBox", "tab_5"},
    {"de_ReportStart", "QDateEdit", "tab_5"},
    {"de_ReportEnd", "QDateEdit", "tab_5"},
    {"pb_exportReportToCSV", "QPushButton", "tab_5"},
    {"cb_RepExpANSI", "QCheckBox", "tab_5"},
    {"cb_Header", "QCheckBox", "tab_5"},
    {"pb_PrintReport", "QPushButton", "tab_5"},
    {"le_filterField", "QLineEdit", "tab_5"},
    {"le_Filter", "QLineEdit", "tab_5"},
    {"pb_Filter", "QPushButton", "tab_5"},
    {"pb_FilterReset", "QPushButton", "tab_5"},
    {"label_10", "QLabel", "tab_5"},
    {"label_12", "QLabel", "tab_5"},
    {"label_13", "QLabel", "tab_5"},
    {"le_LPUID", "QLineEdit", "tab_4"},
    {"le_ColSpolis", "QLineEdit", "tab_4"},
    {"le_ColNpolis", "QLineEdit", "tab_4"},
    {"le_ColFam", "QLineEdit", "tab_4"},
    {"le_ColName", "QLineEdit", "tab_4"},
    {"le_ColOt", "QLineEdit", "tab_4"},
    {"le_ColDR", "QLineEdit", "tab_4"},
    {"le_ColSnils", "QLineEdit", "tab_4"},
    {"le_ColUslok", "QLineEdit", "tab_4"},
    {"le_ColDateZ1", "QLineEdit", "tab_4"},
    {"le_ColDateZ2", "QLineEdit", "tab_4"},
    {"le_ColProfil", "QLineEdit", "tab_4"},
    {"le_ColDs1", "QLineEdit", "tab_4"},
    {"le_ColSumv", "QLineEdit", "tab_4"},
    {"le_ColOsn", "QLineEdit", "tab_4"},
    {"label_6", "QLabel", "tab_4"},
    {"label_7", "QLabel", "tab_4"},
    {"le_excelFilePay", "QLineEdit", "tab_4"},
    {"le_SheetPay", "QLineEdit", "tab_4"},
    {"pb_pickPayExcel", "QPushButton", "tab_4"},
    {"le_StartIndexPay", "QLineEdit", "tab_4"},
    {"label_8", "QLabel", "tab_4"},
    {"pb_Start", "QPushButton", "tab_4"},
    {"label_9", "QLabel", "tab_4"},
    {"plainTextEdit_2", "QPlainTextEdit", "tab_4"},
    {"cb_PayExtended", "QCheckBox", "tab_4"},
};

// Every caption as the user must see it: misspellings, symbol characters,
// double and trailing spaces and no-break spaces included.
// name, property, value
static const TextRow kTexts[] = {
    {"l_stateTitile", "text", "State:"},
    {"l_state", "text", "IDLE"},
    {"groupBox_6", "title", "PROF/DN processing"},
    {"pb_DN", "text", "Process DN"},
    {"pb_PROF", "text", "Process PROF"},
    {"pb_DNStat", "text", "DN Statistic"},
    {"groupBox_7", "title", "Attachement processing"},
    {"pb_AttachReq", "text", "Attach ZP"},
    {"pb_AttachDetach", "text", "Attach/Detach"},
    {"groupBox_8", "title", "Full"},
    {"pb_ExportK", "text", "Export"},
    {"label_14", "text", "Код СК:"},
    {"cb_KFormatting", "text", "Formatting"},
    {"cb_KFormatting", "toolTip", "Перенос по строкам"},
    {"label_15", "text", "Дата сведений:"},
    {"le_smoK", "text", "97001"},
    {"groupBox_9", "title", "By list"},
    {"pb_ExportKL", "text", "Export list"},
    {"pb_ExportKL", "toolTip", "Выгрузить К-Файл по списку с указанной причиной."},
    {"pb_pickKList", "text", "Pick a file"},
    {"label_34", "text", "Reason:"},
    {"cb_KLFormatting", "text", "Formatting"},
    {"cb_KLFormatting", "toolTip", "Перенос по строкам"},
    {"label_35", "text", "Код СК:"},
    {"le_smoKL", "text", "97001"},
    {"label_39", "text", "Note: В конце файла обязательно должна быть пустая строка."},
    {"label_39", "toolTip", "Иначе не счтиается посленяя запись."},
    {"pb_GetInfo", "text", "Display info"},
    {"pb_GetInfo", "toolTip", "Покажет основную инфорацию по застрахованному."},
    {"groupBox", "title", "Source"},
    {"rb_LocalBD", "text", "MEVRA"},
    {"rb_FERZL", "text", "FERZL"},
    {"groupBox_2", "title", "Search"},
    {"rb_InfoFIO", "text", "ФИО"},
    {"label_25", "text", "Отчество:"},
    {"label_24", "text", "Имя:"},
    {"label_23", "text", "Фамилия:"},
    {"label_26", "text", "Дата рождения:"},
    {"rb_SnilsM", "text", "SNILS"},
    {"rb_PolisM", "text", "ENP"},
    {"label_5", "text", "Value:"},
    {"le_Manual", "toolTip", "Документ или OIP"},
    {"cb_InfoMen", "text", "Пол мужской"},
    {"cb_InfoMen", "toolTip", "Для валидации ЕНП"},
    {"rb_InfoDul", "text", "DUL"},
    {"rb_InfoDul", "toolTip", "Документ удостоверяющий личность в формате:\nyyyy|xxxxxx|zz\nГде:\nуууу - серия\nxxxx - номер документа\nzz - тип документа (наример, для паспорта будет 14)\n| - разделитель."},
    {"rb_InfoOip", "text", "OIP"},
    {"rb_InfoOip", "toolTip", "OIP - Идентификатор персоны в ФЕРЗЛ"},
    {"pb_ValidateEnp", "text", "Validate ENP"},
    {"pb_ValidateEnp", "toolTip", "Проверяет правильность генерации ЕНП по дате рождения и полу."},
    {"pb_ExportCases", "text", "Export cases"},
    {"pb_ExportCases", "toolTip", "Экспортирут все случаи по персоне.\n(Только по ЕНП, СНИЛС или ФИО+ДР.)"},
    {"pb_FindOips", "text", "Find OIPs"},
    {"pb_FindOips", "toolTip", "Найдет OIP всех персон,\nпривязанных к документу."},
    {"groupBox_5", "title", "Destination"},
    {"rb_AttMevra", "text", "MEVRA"},
    {"rb_AttFerzl", "text", "FERZL"},
    {"gb_AtachSingle", "title", "Single"},
    {"rb_Attach", "text", "Attach"},
    {"de_AttDoctorDate", "toolTip", "Фактическая дата прикрепления к врачу.\u00A0 Если не заполнена, берется текущая дата."},
    {"de_AttDate", "toolTip", "Дата начала прикрепления"},
    {"le_AttSubDiv", "toolTip", "Идентификатор филиала МО в ФРМО (OID).\nЗаполняется, ID филиала.\nЕсли прикрепление к головной организации МО, то заполняется ID головной организации."},
    {"rb_Detach", "text", "Detach"},
    {"label_29", "text", "MO:"},
    {"label_18", "text", "Method:"},
    {"label_28", "text", "AreaType:"},
    {"le_AttDoctor", "toolTip", "СНИЛС медработника, которому прикрепляется ЗЛ (только цифры, без разделителей)"},
    {"le_AttDoctor", "placeholderText", "000000000000"},
    {"cb_AttAreaType", "toolTip", "Код типа участка:\n1 - терапевтическое;\n2 - прикрепление к женской консультации;\n3 - стоматологическое.\n"},
    {"label_16", "text", "ЕНП:"},
    {"label_32", "text", "Area:"},
    {"le_AttArea", "toolTip", "Идентификатор участка прикрепления к МО в ФРМО (GUID)"},
    {"cb_AttSync", "text", "Sync\n(MEVRA->FERZL)"},
    {"le_AttMo", "toolTip", "6-ти значный код МО в реестре ОМС"},
    {"le_AttMo", "placeholderText", "970000"},
    {"label_31", "text", "SubDivision:"},
    {"cb_AttMethod", "toolTip", "Способ прикрепления:\n1 - \u00A0по месту регистрации\n2 - по личному заявлению\n3 - по электронному заявлению\n"},
    {"label_17", "text", "Date Begin/End:"},
    {"label_30", "text", "Doctor SNILS:"},
    {"pb_AttGo", "text", "GO"},
    {"le_AttMoDepId", "toolTip", "ИД подразделения МО. Идентификатор подразделения МО в ФРМО (OID) "},
    {"label_37", "text", "MoDepId:"},
    {"le_AttMoId", "toolTip", "Идентификатор МО в ФРМО (OID)\n"},
    {"label_38", "text", "MoId:"},
    {"cb_AttAutoIds", "text", "Auto"},
    {"cb_AttAutoIds", "toolTip", "Подставить значение moId на основе кода МО,\nесли он есть в списке. moDepId будет сгенерирован на основе moId, \nоднако с точки зрения справочника не будет являтся верным."},
    {"gm_AttachMulti", "title", "Mass effect"},
    {"pb_pickAList", "text", "Pick a file"},
    {"de_ALDate", "toolTip", "У всех в списке прикрепление будет этой датой."},
    {"label_36", "text", "Date begin:"},
    {"cb_ALDate", "text", "Fixed date"},
    {"cb_ALDate", "toolTip", "Использовать для всех одну дату прикрепления."},
    {"pb_AttachSync", "text", "DO"},
    {"rb_ASync", "text", "Sync"},
    {"rb_AAttach", "text", "Attach"},
    {"pb_processExcel", "text", "Process file"},
    {"pb_getExcel", "text", "Pick a file"},
    {"gb_Fields", "title", "Output fields"},
    {"cb_AddFIO", "text", "ФИО"},
    {"cb_AddDR", "text", "Дата рожд."},
    {"cb_AddENP", "text", "ЕНП"},
    {"cb_AddENP", "toolTip", "Единый номер полиса"},
    {"cb_AddSNILS", "text", "СНИЛС"},
    {"cb_AddSMO", "text", "СК"},
    {"cb_AddSMO", "toolTip", "Номер СМО"},
    {"cb_AddLPU", "text", "МО"},
    {"cb_AddLPU", "toolTip", "Код ЛПУ"},
    {"cb_AddDS", "text", "Дата с."},
    {"cb_AddDBeg", "text", "Дата полиса"},
    {"cb_AddDEnd", "text", "Дата аннул."},
    {"cb_AddDAttach", "text", "Дата прикреп."},
    {"cb_AddPolis", "text", "Полис ст.о."},
    {"cb_AddPolis", "toolTip", "Полис старого образца или ЕНП, если такого нет"},
    {"cb_AddActive", "text", "Активен"},
    {"cb_AddActive", "toolTip", "Активность страховки: 0/1"},
    {"cb_AddCases", "text", "Случаи"},
    {"cb_AddDul", "text", "ДУЛ"},
    {"cb_AddDul", "toolTip", "Документ, удостоверяющий личность"},
    {"groupBox_3", "title", "Source"},
    {"le_TargetCol", "text", "1"},
    {"le_TargetCol", "toolTip", "Номер столбца (нумирация с 1)\nЕсли используется ODBC, нумирация с 0"},
    {"le_TargetCol", "inputMask", "000000000"},
    {"label_3", "text", "Start from:"},
    {"rb_Polis", "text", "ENP"},
    {"rb_SNILS", "text", "SNILS"},
    {"label_2", "text", "Target Sheet:"},
    {"le_SpD", "toolTip", "Номер столбца с датой рождения"},
    {"le_SpD", "statusTip", "Номер столбца с датой рождения"},
    {"rb_SpFIO", "text", "FIO"},
    {"le_Sheet", "text", "Лист1"},
    {"le_Sheet", "toolTip", "Имя листа"},
    {"le_SpO", "toolTip", "Номер столбца с отчеством"},
    {"le_SpO", "statusTip", "Номер столбца с отчеством"},
    {"le_SpI", "toolTip", "Номер столбца с именем"},
    {"le_SpI", "statusTip", "Номер столбца с именем"},
    {"label_4", "text", "FIO+DR columns:"},
    {"label", "text", "Read column:"},
    {"le_SpF", "toolTip", "Номер столбца с фамилией"},
    {"le_SpF", "statusTip", "Номер столбца с фамилией"},
    {"le_StartIndex", "text", "1"},
    {"le_StartIndex", "toolTip", "Номер строки (нумирация с 1)\nЕсли используется ODBC, нумирация с 0"},
    {"le_StartIndex", "inputMask", "000000000"},
    {"label_33", "text", "Write column:"},
    {"le_EWriteCoumn", "inputMask", "d00000000"},
    {"cb_EWriteToSource", "text", "Write to \n source file"},
    {"cb_ESingleCell", "text", "Single cell"},
    {"cb_ESingleCell", "toolTip", "ФИО указаны в одной ячейке.\nРазметка: столбец.поряковый_номер.\nПример: 1.1 1.2 1.3"},
    {"groupBox_4", "title", "Source"},
    {"rb_EMEVRA", "text", "MEVRA"},
    {"rb_EFERZL", "text", "FERZL"},
    {"pb_GetReport", "text", "Get"},
    {"de_ReportStart", "statusTip", "Date Start"},
    {"de_ReportEnd", "statusTip", "Date End"},
    {"pb_exportReportToCSV", "text", "Export to CSV"},
    {"cb_RepExpANSI", "text", "ANSI"},
    {"cb_RepExpANSI", "toolTip", "Windows-1251"},
    {"cb_Header", "text", "With Header"},
    {"pb_PrintReport", "toolTip", "Print the table"},
    {"le_filterField", "toolTip", "Filter column number ( starts from 0)"},
    {"le_Filter", "toolTip", "Filter text value to search"},
    {"pb_Filter", "text", "F"},
    {"pb_Filter", "toolTip", "Apply filter"},
    {"pb_FilterReset", "text", "R"},
    {"pb_FilterReset", "toolTip", "Reset filter"},
    {"label_10", "text", "Search:"},
    {"label_12", "text", "Date start"},
    {"label_13", "text", "Date end"},
    {"le_ColSpolis", "toolTip", "SPOLIS"},
    {"le_ColNpolis", "toolTip", "NPOLIS"},
    {"le_ColFam", "toolTip", "FAM"},
    {"le_ColName", "toolTip", "IM"},
    {"le_ColOt", "toolTip", "OT"},
    {"le_ColDR", "toolTip", "DR"},
    {"le_ColSnils", "toolTip", "SNILS"},
    {"le_ColUslok", "toolTip", "USL_OK"},
    {"le_ColDateZ1", "toolTip", "DATE_Z_1"},
    {"le_ColDateZ2", "toolTip", "DATE_Z_2"},
    {"le_ColProfil", "toolTip", "PROFIL"},
    {"le_ColDs1", "toolTip", "DS1"},
    {"le_ColSumv", "toolTip", "SUMV"},
    {"le_ColOsn", "toolTip", "S_OSN"},
    {"label_6", "text", "Target Sheet:"},
    {"label_7", "text", "Start from row:"},
    {"le_SheetPay", "text", "Лист1"},
    {"pb_pickPayExcel", "text", "Pick a file"},
    {"le_StartIndexPay", "text", "1"},
    {"label_8", "text", "LPU ID:"},
    {"pb_Start", "text", "Start"},
    {"label_9", "text", "Excel file columns map:"},
    {"cb_PayExtended", "text", "Extended"},
};

// Rows are in tab order, and pages() compares row i with tab i for all seven tabs, so reordering
// either the form or this table fails the test. tab_8 is absent because it is the page of the
// inner tw_Editor, not of tabWidget.
static const TabRow kTabs[] = {
    {"tab", "\U0001F504 File processing", "Разделение файлов PROF и DN по страховым"},
    {"tab_10", "\u2193K", "Выгрузка полного K-файла на дату"},
    {"tab_3", "\u2139 Info", "Информация по застрахованным"},
    {"tab_6", "\U0001F589 Editor", "Редактор данных"},
    {"tab_2", "Excel Tool", "Вывод некоторых полей из базы  по данным из Excel в CSV таблицу"},
    {"tab_5", "\U0001F4CB Reports", "Отчеты"},
    {"tab_4", "\u2611 Payments checker", "Сверка данных по платежам в Excel  и БД"},
};

// Named widgets of the form, without the inner parts that Qt names itself.
QList<QWidget*> namedWidgets(QWidget* root)
{
    // Collects every named widget at any depth below root. Both classCounts() and startState()
    // count on nothing being left out or counted twice.
    QList<QWidget*> out;
    // findChildren is recursive, so widgets inside group boxes and inside the editor's inner tab
    // widget are included, not only root's direct children.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // Three filters: an empty name drops unnamed helpers, a "qt_" prefix drops parts Qt
        // creates itself, and a QTabBar parent drops the buttons a tab bar makes. What remains are
        // the widgets the .ui file names.
        if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")) && !qobject_cast<QTabBar*>(w->parentWidget()))
            out << w;
    }
    // The result is in findChildren order. Callers that need a stable order put the names into a
    // std::set.
    return out;
}

// A fresh main-window form built from the generated Ui_MainWindow. Each test slot makes its own
// Form, so clicks or edits in one slot never leak into another.
struct Form
{
    // window is declared before ui, so it exists before the constructor body calls setupUi. The
    // widgets setupUi creates are children of window and are deleted with it. ui only holds
    // pointers to them.
    QMainWindow window;
    Ui_MainWindow ui;
    // setupUi builds the whole widget tree and assigns the ui pointers. Both find() and the ui
    // members are valid only after this call.
    Form() { ui.setupUi(&window); }
    // A recursive lookup by objectName that returns the first match. It gives nullptr when no
    // widget has that name, which the callers check with QVERIFY before using the pointer.
    QWidget* find(const char* name) const { return window.findChild<QWidget*>(QString::fromLatin1(name)); }
};

QString u8(const char* s) { return QString::fromUtf8(s); }

std::set<QString> namesOf(const QList<QWidget*>& widgets)
{
    std::set<QString> out;
    for (QWidget* w : widgets)
        out.insert(w->objectName());
    return out;
}

// Joins names with single spaces. std::set keeps QStrings sorted by code unit, so two sets give
// equal strings exactly when they hold the same names. For example, {"cb_Header", "cb_AddSMO"}
// gives "cb_AddSMO cb_Header", because 'A' sorts before 'H'. A failing QCOMPARE then prints
// readable lists.
QString joined(const std::set<QString>& names)
{
    QStringList l;
    for (const QString& n : names)
        l << n;
    return l.join(QLatin1Char(' '));
}

} // namespace

// Resources of a static library must be registered by name.
static void initResources() { Q_INIT_RESOURCE(resources); }

// QtTest runs the private slots in declaration order. Each *_data slot feeds the slot of the same
// name without the suffix, which then runs once per row.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every other slot. The images under ":/" exist only after registration, so
    // resources() and the icons that setupUi loads for the Excel tab and the print button depend
    // on this call.
    void initTestCase() { initResources(); }

    // One row per kWidgets entry. The tag is the widget name and is not a column; widgets() gets
    // it back through QTest::currentDataTag.
    void widgets_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("parent");
        for (const WidgetRow& r : kWidgets)
            QTest::newRow(r.name) << QString::fromLatin1(r.cls) << QString::fromLatin1(r.parent);
    }

    // Checks that one listed widget exists, has exactly the listed class and sits directly under
    // the listed parent.
    void widgets()
    {
        QFETCH(QString, cls);
        QFETCH(QString, parent);
        // A new form for every row, so a failure in one row cannot disturb the next.
        Form f;
        // The data tag is the objectName from kWidgets. find searches the whole tree, so a widget
        // moved elsewhere is still found, and the parent check below is what catches the move.
        QWidget* w = f.find(QTest::currentDataTag());
        QVERIFY(w);
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), cls);
        // On failure QVERIFY returns from the slot, so the next line never dereferences a null
        // parent.
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);
    }

    // Counts named widgets by class and rejects duplicate names. It also proves that the table
    // plus the eight pages cover the whole form.
    void classCounts()
    {
        Form f;
        // Each entry appears once here, so a name used twice shows up only through the set check
        // below.
        const QList<QWidget*> all = namedWidgets(&f.window);
        std::map<QString, int> counts;
        std::set<QString> names;
        for (QWidget* w : all) {
            ++counts[QString::fromLatin1(w->metaObject()->className())];
            // insert(...).second is false when the name is already in the set. The failure message
            // is then the duplicated name.
            QVERIFY2(names.insert(w->objectName()).second, qPrintable(w->objectName()));
        }
        // The counts add up to 186: 9 + 35 + 45 + 25 + 24 + 18 + 12 + 7 + 3 + 2 + 2 + 1 + 1 + 1 +
        // 1. The 9 QWidgets are centralwidget plus the eight pages.
        const std::map<QString, int> expected {
            {"QWidget", 9}, {"QLabel", 35}, {"QLineEdit", 45}, {"QCheckBox", 25}, {"QPushButton", 24},
            {"QRadioButton", 18}, {"QGroupBox", 12}, {"QDateEdit", 7}, {"QComboBox", 3}, {"QTabWidget", 2},
            {"QPlainTextEdit", 2}, {"QTableView", 1}, {"QProgressBar", 1}, {"QMenuBar", 1}, {"QStatusBar", 1},
        };
        // operator[] inserts a zero for a class that never occurred, so a class that is missing
        // entirely is reported as "0 instead of n".
        for (const auto& [cls, n] : expected)
            QVERIFY2(counts[cls] == n, qPrintable(QStringLiteral("%1: %2 instead of %3").arg(cls).arg(counts[cls]).arg(n)));
        // Since the expected counts already add up to 186, any named widget of a class not listed
        // above raises this total and fails here.
        QCOMPARE(int(all.size()), 186);
        // every widget of the table, and nothing else besides the eight pages
        std::set<QString> listed { "tab", "tab_10", "tab_3", "tab_6", "tab_8", "tab_2", "tab_5", "tab_4" };
        for (const WidgetRow& r : kWidgets)
            listed.insert(QString::fromLatin1(r.name));
        // The 178 kWidgets names plus the eight page names must equal the names in the form.
        // Comparing the joined strings shows both full lists when they differ.
        QCOMPARE(joined(names), joined(listed));
    }

    // One row per kTexts entry, tagged "name property", for example "cb_KFormatting toolTip". The
    // pair must be unique for the tags to tell rows apart.
    void texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("value");
        for (const TextRow& r : kTexts)
            QTest::addRow("%s %s", r.name, r.property) << QString::fromLatin1(r.name) << QString::fromLatin1(r.property) << u8(r.value);
    }

    // Reads one property from one widget and compares it exactly, so doubled, trailing and
    // no-break spaces all count.
    void texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, property);
        QFETCH(QString, value);
        Form f;
        // find takes a C string, and the names are ASCII, so converting with toLatin1 loses
        // nothing.
        QWidget* w = f.find(name.toLatin1().constData());
        QVERIFY(w);
        // QObject::property is a dynamic lookup by name. A misspelled property in the table yields
        // an invalid QVariant rather than an empty string.
        const QVariant v = w->property(property.toLatin1().constData());
        // This separates "no such property" from "property is empty". Otherwise a wrong row in the
        // table would pass against an empty value.
        QVERIFY(v.isValid());
        QString actual = v.toString();
        // With the suffix cut off at the first ';', the mask row "000000000" matches what the line
        // edit returns.
        if (property == QLatin1String("inputMask"))
            actual = actual.section(QLatin1Char(';'), 0, 0); // Qt appends ";" and the blank character
        // An exact string match, so even one extra space in the form or in the table fails the
        // row.
        QCOMPARE(actual, value);
    }

    // Fields not listed with a start text start empty; tooltips, status tips
    // and placeholders not listed are empty too.
    void nothingUnlisted()
    {
        // A widget-and-property pair listed in kTexts is checked by texts(). Every other pair
        // among the five below must read as empty.
        Form f;
        // Holds the pairs that texts() already checks. The loop below skips them.
        std::set<std::pair<QString, QString>> listed;
        for (const TextRow& r : kTexts)
            listed.insert({QString::fromLatin1(r.name), QString::fromLatin1(r.property)});
        // Looks at every named widget of the main window, including the pages and group boxes.
        for (QWidget* w : namedWidgets(&f.window)) {
            const QString n = w->objectName();
            // Only these five properties are checked. Others, such as a group box's title, are
            // covered by kTexts alone.
            for (const char* p : {"toolTip", "statusTip", "placeholderText", "text", "inputMask"}) {
                // Plain text edits are skipped because helpTexts() checks their content. A widget
                // without the property, such as a QGroupBox for "text", is skipped by the
                // meta-object lookup.
                if (qobject_cast<QPlainTextEdit*>(w) || w->metaObject()->indexOfProperty(p) < 0)
                    continue;
                // "text" is checked only on line edits, labels and buttons. For other widgets that
                // have the property it is a computed display value rather than a caption.
                if (QByteArray(p) == "text" && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QLabel*>(w)
                    && !qobject_cast<QAbstractButton*>(w))
                    continue; // date edits and the progress bar show their values
                // Listed pairs must not also be forced empty here. texts() compares them with
                // their values.
                if (listed.count({n, QString::fromLatin1(p)}))
                    continue;
                // Cutting at the first ';' removes the suffix Qt adds to inputMask, so a line edit
                // with no mask reads as empty.
                const QString value = w->property(p).toString().section(QLatin1Char(';'), 0, 0);
                // The message names the widget, the property and the stray value, so the failure
                // shows what has to be listed or removed.
                QVERIFY2(value.isEmpty(), qPrintable(n + QLatin1Char(' ') + QLatin1String(p) + QLatin1String(": ") + value));
            }
        }
    }

    // Checks the main window's frame: its name, title, size, menu and status bars, the fixed sizes
    // of the large views and where the state widgets sit.
    void window()
    {
        Form f;
        QCOMPARE(f.window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(f.window.windowTitle(), QStringLiteral("MEVRA77 Tools"));
        // The form's own size, before any show(), because nothing here shows the window before the
        // geometry checks.
        QCOMPARE(f.window.size(), QSize(861, 677));
        QCOMPARE(f.window.centralWidget(), f.ui.centralwidget);
        QCOMPARE(f.window.menuBar(), f.ui.menubar);
        // The menu bar exists but holds no menus or actions.
        QVERIFY(f.ui.menubar->actions().isEmpty());
        QCOMPARE(f.window.statusBar(), f.ui.statusbar);
        // The tab widget starts at the top-left of the central widget, spans the full width of 861
        // and is 561 high. The state widgets below are placed relative to that height.
        QCOMPARE(f.ui.tabWidget->geometry(), QRect(0, 0, 861, 561));
        QCOMPARE(f.ui.tw_Editor->size(), QSize(861, 541));
        QCOMPARE(f.ui.ReportsView->size(), QSize(861, 371));
        QCOMPARE(f.ui.progressBar->size(), QSize(118, 23));
        // state caption, state and progress bar under the tabs, near the middle
        for (QWidget* w : {static_cast<QWidget*>(f.ui.l_stateTitile), static_cast<QWidget*>(f.ui.l_state),
                           static_cast<QWidget*>(f.ui.progressBar)}) {
            // 561 is the tab widget's height. Its last pixel row is 560, so y >= 561 means the
            // widget starts below the tabs.
            QVERIFY2(w->y() >= 561, qPrintable(w->objectName()));
            // 430 is about half of the width of 861. The center must lie strictly between 280 and
            // 580.
            QVERIFY2(qAbs(w->geometry().center().x() - 430) < 150, qPrintable(w->objectName()));
        }
        // QRect::bottom() is y + height - 1, so the bar may start at the label's last pixel row
        // but not above it.
        QVERIFY(f.ui.progressBar->y() >= f.ui.l_state->geometry().bottom());
        // the status bar shows the status tips
        f.window.show();
        // The window must be shown and exposed before the status bar takes part in event delivery.
        QVERIFY(QTest::qWaitForWindowExposed(&f.window));
        // The tip is sent to the line edit, not to the window. A status-tip event a widget does
        // not handle travels up to its parents, and the QMainWindow shows it in its status bar.
        QStatusTipEvent tip(f.ui.le_SpF->statusTip());
        QApplication::sendEvent(f.ui.le_SpF, &tip);
        // The message equals the field's own statusTip, which kTexts also lists.
        QCOMPARE(f.ui.statusbar->currentMessage(), u8("Номер столбца с фамилией"));
    }

    // Checks each page of the main tab widget against kTabs by position, then the single page of
    // the editor's inner tab widget.
    void pages()
    {
        Form f;
        QTabWidget* tabs = f.ui.tabWidget;
        QCOMPARE(tabs->count(), 7);
        // The window opens on the first tab.
        QCOMPARE(tabs->currentIndex(), 0);
        for (int i = 0; i < 7; ++i) {
            const TabRow& r = kTabs[i];
            QCOMPARE(tabs->widget(i)->objectName(), QString::fromLatin1(r.name));
            QCOMPARE(tabs->tabText(i), u8(r.title));
            QCOMPARE(tabs->tabToolTip(i), u8(r.toolTip));
            // Only index 4, the "Excel Tool" page, has an icon. The other titles carry their
            // symbol in the text.
            QCOMPARE(tabs->tabIcon(i).isNull(), i != 4);
            QVERIFY(tabs->isTabEnabled(i));
        }
        // The Excel tab's icon offers a 48×48 size, which comes from the 48×48 picture that
        // resources() checks.
        QVERIFY(tabs->tabIcon(4).availableSizes().contains(QSize(48, 48)));
        // tab_6, the editor page that MainWindow code refers to through ui, must be the fourth
        // tab.
        QCOMPARE(tabs->widget(3), f.ui.tab_6);

        // tw_Editor sits on tab_6 and has a single page, tab_8, which holds the attachment
        // controls.
        QTabWidget* editor = f.ui.tw_Editor;
        QCOMPARE(editor->parentWidget(), f.ui.tab_6);
        QCOMPARE(editor->count(), 1);
        QCOMPARE(editor->currentIndex(), 0);
        QCOMPARE(editor->widget(0), f.ui.tab_8);
        QCOMPARE(editor->tabText(0), QStringLiteral("Attachement"));
        QVERIFY(editor->tabToolTip(0).isEmpty());
        QVERIFY(editor->tabIcon(0).isNull());
    }

    // Checks that the seven groups of radio buttons each start with one choice and stay
    // independent of each other.
    void radioGroups()
    {
        Form f;
        // For each group box, the radio button that is checked when the form opens.
        const std::map<QString, QString> checkedIn {
            {"groupBox", "rb_LocalBD"}, {"groupBox_2", "rb_PolisM"}, {"groupBox_5", "rb_AttMevra"},
            {"gb_AtachSingle", "rb_Attach"}, {"gm_AttachMulti", "rb_ASync"}, {"groupBox_3", "rb_Polis"},
            {"groupBox_4", "rb_EMEVRA"},
        };
        // The form has no QButtonGroup. Exclusivity comes from QRadioButton's auto-exclusive
        // behaviour, which only links radios that share a parent widget. So the parent group box
        // is what forms a group.
        QVERIFY(f.window.findChildren<QButtonGroup*>().isEmpty());
        // Maps each group box name to its checked radios. If a group ends up with two checked
        // radios, its entry lists both and the compare fails.
        auto checkedNow = [&] {
            std::map<QString, QStringList> out;
            for (QRadioButton* rb : f.window.findChildren<QRadioButton*>())
                if (rb->isChecked())
                    out[rb->parentWidget()->objectName()] << rb->objectName();
            return out;
        };
        // Counts only the direct radio children of the seven groups.
        int radios = 0;
        for (const auto& [group, button] : checkedIn)
            radios += f.window.findChild<QGroupBox*>(group)->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly).size();
        // 18 matches the QRadioButton total in classCounts(), so every radio button of the form
        // sits directly in one of these seven groups.
        QCOMPARE(radios, 18);
        std::map<QString, QStringList> start;
        for (const auto& [group, button] : checkedIn)
            start[group] = QStringList {button};
        // At start, each group has exactly its one listed radio checked, and no group is missing.
        QCOMPARE(checkedNow(), start);

        // choosing in one group leaves the other groups as they are
        for (QRadioButton* rb : f.window.findChildren<QRadioButton*>()) {
            // The radio already checked is skipped, because clicking it would change nothing.
            if (rb->isChecked())
                continue;
            // click() goes through the normal user path, so auto-exclusivity unchecks the group's
            // previous choice.
            rb->click();
            std::map<QString, QStringList> expected = start;
            // Only the clicked radio's own group changes. The other six keep their start choice.
            expected[rb->parentWidget()->objectName()] = QStringList {rb->objectName()};
            QCOMPARE(checkedNow(), expected);
            // The group's original choice is restored, so the next iteration again starts from the
            // start state.
            f.window.findChild<QRadioButton*>(checkedIn.at(rb->parentWidget()->objectName()))->click();
        }
    }

    // Checks which controls start checked, disabled, read-only or with a calendar popup, plus a
    // few single properties.
    void startState()
    {
        Form f;
        const QList<QWidget*> all = namedWidgets(&f.window);
        std::set<QString> checked, disabled, popups, readOnly;
        for (QWidget* w : all) {
            // isEnabled() is also false when an ancestor is disabled, so disabling a whole group
            // box would list all of its children here.
            if (!w->isEnabled())
                disabled.insert(w->objectName());
            if (auto* cb = qobject_cast<QCheckBox*>(w); cb && cb->isChecked())
                checked.insert(w->objectName());
            if (auto* de = qobject_cast<QDateEdit*>(w); de && de->calendarPopup())
                popups.insert(w->objectName());
            if (auto* te = qobject_cast<QPlainTextEdit*>(w); te && te->isReadOnly())
                readOnly.insert(w->objectName());
            if (auto* le = qobject_cast<QLineEdit*>(w); le && le->isReadOnly())
                readOnly.insert(w->objectName());
        }
        // The lists are sorted by joined(), so each expected string is in code-unit order: for
        // example "de_ALDate" comes before "de_AttDate" because 'L' sorts before 't'.
        QCOMPARE(joined(checked), QStringLiteral("cb_AddSMO cb_Header"));
        // le_EWriteCoumn starts disabled, which is why masks() enables it before typing into it.
        QCOMPARE(joined(disabled), QStringLiteral("de_ALDate le_ColSpolis le_EWriteCoumn"));
        QCOMPARE(joined(popups), QStringLiteral("de_ALDate de_AttDate de_AttDoctorDate"));
        QCOMPARE(joined(readOnly), QStringLiteral("plainTextEdit plainTextEdit_2"));

        QCOMPARE(f.ui.le_EWriteCoumn->maxLength(), 9);
        // The reports table uses a 7-point font.
        QCOMPARE(f.ui.ReportsView->font().pointSizeF(), 7.0);
        // The print button shows only an icon: its text is empty, and its icon comes from the
        // print picture in resources.
        QVERIFY(f.ui.pb_PrintReport->text().isEmpty());
        QVERIFY(!f.ui.pb_PrintReport->icon().isNull());
        QCOMPARE(f.ui.progressBar->value(), 0);
        QVERIFY(f.ui.progressBar->isEnabled());
        QVERIFY(f.ui.tab_6->isEnabled());
    }

    // Checks the fixed items and start selection of the two attachment combo boxes, and that the
    // reports combo box starts empty.
    void comboBoxes()
    {
        Form f;
        // Collects item texts in index order, so both the content and the order of items are
        // compared.
        auto items = [](QComboBox* cb) {
            QStringList l;
            for (int i = 0; i < cb->count(); ++i)
                l << cb->itemText(i);
            return l;
        };
        const QStringList oneTwoThree {"1", "2", "3"};
        QCOMPARE(items(f.ui.cb_AttAreaType), oneTwoThree);
        QCOMPARE(f.ui.cb_AttAreaType->currentText(), QStringLiteral("1"));
        QCOMPARE(items(f.ui.cb_AttMethod), oneTwoThree);
        // cb_AttMethod starts on its second item, index 1, so its current text is "2".
        // cb_AttAreaType starts on "1".
        QCOMPARE(f.ui.cb_AttMethod->currentIndex(), 1);
        QCOMPARE(f.ui.cb_AttMethod->currentText(), QStringLiteral("2"));
        QCOMPARE(f.ui.cb_Report->count(), 0);
        QVERIFY(f.ui.cb_Report->currentText().isEmpty());
        // None of the three accepts free text, so each can only hold one of its items.
        QVERIFY(!f.ui.cb_AttMethod->isEditable() && !f.ui.cb_AttAreaType->isEditable() && !f.ui.cb_Report->isEditable());
    }

    // Rows of text typed into a masked line edit and the text that remains. The keys go through
    // the mask, not through setText.
    void masks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        // "000000000" allows up to nine optional digits from 0 to 9. Letters, '-' and spaces are
        // rejected, so "1a-2 3" leaves "123".
        for (const char* n : {"le_TargetCol", "le_StartIndex"}) {
            // A short entry is kept as typed, because every place in the mask is optional.
            QTest::addRow("%s digits", n) << n << "42" << "42";
            // With eleven digits typed, the tenth and eleventh find no free place and are dropped.
            QTest::addRow("%s nine at most", n) << n << "12345678901" << "123456789";
            QTest::addRow("%s no letters", n) << n << "1a-2 3" << "123";
            // The mask keeps the text as characters, so a leading zero stays.
            QTest::addRow("%s leading zero", n) << n << "07" << "07";
        }
        // "d00000000" also has nine places, so it keeps nine digits too.
        QTest::newRow("le_EWriteCoumn nine at most") << "le_EWriteCoumn" << "12345678901" << "123456789";
        // The 5 is allowed in the first place, which takes 1 to 9, and the 0 fills the second. The
        // letters are rejected.
        QTest::newRow("le_EWriteCoumn no letters") << "le_EWriteCoumn" << "x5y0" << "50";
        // the optional first place takes 1 to 9 only: a zero goes to the next place
        QTest::newRow("le_EWriteCoumn zero first") << "le_EWriteCoumn" << "0123456789" << "01234567";
    }

    // Types the row's keys into a fresh, empty line edit and compares the text that remains.
    void masks()
    {
        QFETCH(QString, name);
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        Form f;
        // The name comes from the data row. findChild searches the whole window.
        auto* le = f.window.findChild<QLineEdit*>(name);
        QVERIFY(le);
        le->setEnabled(true); // the window enables the write column with its check box
        // le_TargetCol and le_StartIndex start with the text "1". Clearing puts typing at the
        // first place so the row gets exactly its own digits.
        le->clear();
        // keyClicks sends one key press and release per character, so each character passes
        // through the mask on its own.
        QTest::keyClicks(le, typed);
        QCOMPARE(le->text(), expected);
    }

    // Checks the help texts of the Excel page and the payments page line by line, including the
    // paragraph they share.
    void helpTexts()
    {
        Form f;
        const QString excel = f.ui.plainTextEdit->toPlainText();
        // Splitting on '\n' gives one more item than there are line breaks. A text ending in
        // "\n\n" therefore ends with two empty items, here 30 and 31.
        const QStringList a = excel.split(QLatin1Char('\n'));
        QCOMPARE(a.size(), 32);
        QVERIFY(excel.endsWith(u8("текстовые.\n\n")));
        QCOMPARE(a[0], u8("Результат работы - файл .csv, искать в папке приложения, открывать в Excel."));
        QVERIFY(a[3].startsWith(u8("    Для соместимости, данные")));
        QCOMPARE(a[8], QString(118, QLatin1Char('-')));
        QCOMPARE(a[12], u8("2. Вкладка \"Данные\"-> Кнопка \"Текст по столбцам\""));
        QCOMPARE(a[27], u8("1. Импортировать файл через Данные -> Из Текста, "));
        // These lines must be empty; the loop index is the failure message.
        for (int empty : {1, 7, 9, 14, 19, 25, 30, 31})
            QVERIFY2(a[empty].isEmpty(), qPrintable(QString::number(empty)));

        const QString pay = f.ui.plainTextEdit_2->toPlainText();
        const QStringList b = pay.split(QLatin1Char('\n'));
        QCOMPARE(b.size(), 32);
        // The payment text ends with exactly one '\n', so only its last item, 31, is empty at the
        // end.
        QVERIFY(pay.endsWith(QLatin1Char('\n')) && !pay.endsWith(QLatin1String("\n\n")));
        QCOMPARE(b[0], u8("Нормализация данных в Excel :"));
        QVERIFY(b[1].isEmpty());
        QCOMPARE(b.mid(2, 20), a.mid(3, 20));
        QCOMPARE(b[22], u8("3. Указать строку с которой читать целевой столбец (нумерация с 0)."));
        QCOMPARE(b[23], u8("4. Указать код МО в виде 970000."));
        QCOMPARE(b[24], u8("5. Разметить соответствия столбцов (нумерация с 0)."));
        QCOMPARE(b[25], u8("    Если оставить поле пустым, оно просто не учитывается."));
        QVERIFY(b[26].isEmpty());
        QCOMPARE(b.mid(27, 4), a.mid(26, 4));
        QVERIFY(b[31].isEmpty());
    }

    // One row per picture: its resource path, the format the reader should detect, its pixel size,
    // and whether it is stored with a palette.
    void resources_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("palette");
        // Both window icons are 128×128 pictures with alpha.
        QTest::newRow("window icon") << ":/mevra77tools.png" << QByteArray("png") << QSize(128, 128) << false;
        QTest::newRow("windows icon") << ":/mevra77tools.ico" << QByteArray("ico") << QSize(128, 128) << false;
        QTest::newRow("excel tab") << ":/excel-48.png" << QByteArray("png") << QSize(48, 48) << false;
        // The print picture is the only one with a palette, stored as 8-bit indexed with
        // transparency.
        QTest::newRow("print button") << ":/printing-text.png" << QByteArray("png") << QSize(512, 512) << true;
    }

    // Reads each picture from the resources that initTestCase registered and checks its format,
    // size, alpha and pixel layout.
    void resources()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, format);
        QFETCH(QSize, size);
        QFETCH(bool, palette);
        // The ":/" prefix makes QImageReader read from the compiled-in resources rather than from
        // disk.
        QImageReader reader(path);
        QCOMPARE(reader.format(), format);
        const QImage img = reader.read();
        // A null image means reading failed. The reader's error string becomes the message.
        QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(img.size(), size);
        QVERIFY(img.hasAlphaChannel());
        // Indexed8 must hold for the palette picture and must not hold for the others.
        QCOMPARE(img.format() == QImage::Format_Indexed8, palette);
        if (!palette)
            QCOMPARE(img.depth(), 32);
    }

    // Controls of one page or group never cover each other, stay inside their
    // container (the two full-width views have their given extents), and keep
    // clear of their group's title.
    void noOverlaps()
    {
        // Geometry is checked on a shown window, because layouts and page sizes settle only then.
        Form f;
        f.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.window));
        // pages get their final size once shown
        for (int i = f.ui.tabWidget->count() - 1; i >= 0; --i) {
            f.ui.tabWidget->setCurrentIndex(i);
            QCoreApplication::processEvents();
        }
        // The editor page tab_8 is not a page of tabWidget, so it is added to the containers by
        // hand.
        QList<QWidget*> containers {f.ui.centralwidget, f.ui.tab_8};
        for (int i = 0; i < f.ui.tabWidget->count(); ++i)
            containers << f.ui.tabWidget->widget(i);
        // Group boxes nested in other group boxes, if any, are found too, because findChildren is
        // recursive.
        for (QGroupBox* gb : f.window.findChildren<QGroupBox*>())
            containers << gb;
        const std::set<QString> fullWidth {"tw_Editor", "ReportsView"};
        int checkedPairs = 0;
        for (QWidget* c : containers) {
            QList<QWidget*> kids;
            // Only direct children are compared. Widgets inside a child group box are checked when
            // that group box is the container.
            for (QWidget* w : c->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")) && !w->isHidden())
                    kids << w;
            // The rect stays null for containers that are not group boxes. A null QRect never
            // intersects anything, so no title check happens for them.
            QRect title;
            if (auto* gb = qobject_cast<QGroupBox*>(c)) {
                // The style option is filled in the way a group box fills it for painting, so the
                // style returns the same label rect that is drawn on screen.
                QStyleOptionGroupBox opt;
                opt.initFrom(gb);
                opt.text = gb->title();
                opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
                opt.lineWidth = 1;
                title = gb->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, gb);
            }
            for (int i = 0; i < kids.size(); ++i) {
                const QString n = kids[i]->objectName();
                const QRect g = kids[i]->geometry();
                // The full-width views may extend beyond their container; only their overlap with
                // other controls is checked.
                if (!fullWidth.count(n))
                    QVERIFY2(c->rect().contains(g), qPrintable(n + QLatin1String(" outside ") + c->objectName()));
                // A child must not cover any part of its group's title.
                QVERIFY2(!title.intersects(g), qPrintable(n + QLatin1String(" covers the title of ") + c->objectName()));
                // Starting at i + 1 checks each pair once and never compares a widget with itself.
                for (int j = i + 1; j < kids.size(); ++j) {
                    ++checkedPairs;
                    QVERIFY2(!g.intersects(kids[j]->geometry()),
                             qPrintable(n + QLatin1String(" overlaps ") + kids[j]->objectName()));
                }
            }
        }
        // More than 1000 pairs shows the loops really reached the controls. If a filter or a
        // layout change left most containers empty, this catches it.
        QVERIFY(checkedPairs > 1000);
        // the editor's inner tab widget is taller than its page: keep the
        // attachment controls in the part that shows
        for (QWidget* w : namedWidgets(f.ui.tab_8)) {
            // mapTo gives the control's top-left corner in tab_6 coordinates across the inner tab
            // widget's layers. With the control's size, that gives its rect as seen on the page.
            const QRect onPage(w->mapTo(f.ui.tab_6, QPoint(0, 0)), w->size());
            // A control that lies partly below tab_6's bottom edge would be cut off, because the
            // inner tab widget is taller than the page.
            QVERIFY2(f.ui.tab_6->rect().contains(onPage), qPrintable(w->objectName()));
        }
    }

    // Builds the login dialog from its own generated form and checks its frame, its five widgets
    // and the password field's settings.
    void authForm()
    {
        QDialog dialog;
        Ui_AuthWindow ui;
        // setupUi creates the widgets as children of dialog, which deletes them when the slot
        // ends.
        ui.setupUi(&dialog);
        QCOMPARE(dialog.objectName(), QStringLiteral("AuthWindow"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Auth"));
        QCOMPARE(dialog.size(), QSize(397, 203));
        // The form itself makes the dialog modal.
        QVERIFY(dialog.isModal());
        struct Row { QWidget* w; const char* cls; QRect geometry; const char* text; };
        // Each row gives the widget, its exact class, its geometry relative to the dialog and its
        // start text. Both line edits start empty.
        const Row rows[] = {
            {ui.label_2, "QLabel", {26, 120, 71, 20}, "Password:"},
            {ui.le_password, "QLineEdit", {120, 120, 161, 20}, ""},
            {ui.pb_OK, "QPushButton", {290, 30, 75, 23}, "OK"},
            {ui.label, "QLabel", {26, 80, 71, 20}, "Username:"},
            {ui.le_User, "QLineEdit", {120, 80, 161, 20}, ""},
        };
        // All five are direct children of the dialog with fixed geometry, so moving any of them
        // fails.
        for (const Row& r : rows) {
            QCOMPARE(QString::fromLatin1(r.w->metaObject()->className()), QString::fromLatin1(r.cls));
            QCOMPARE(r.w->parentWidget(), &dialog);
            QCOMPARE(r.w->geometry(), r.geometry);
            // QLabel, QLineEdit and QPushButton all have a "text" property, so one lookup serves
            // every row.
            QCOMPARE(r.w->property("text").toString(), QString::fromLatin1(r.text));
        }
        // Five named widgets, all listed above, means the form has nothing else.
        QCOMPARE(int(namedWidgets(&dialog).size()), 5);
        QCOMPARE(ui.le_password->echoMode(), QLineEdit::Password);
        // The hints keep the typed password hidden from input methods, uppercasing and prediction.
        // The flags must match exactly.
        QCOMPARE(ui.le_password->inputMethodHints(),
                 Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
        // The password field takes any text, without a mask.
        QVERIFY(ui.le_password->inputMask().isEmpty());
        QCOMPARE(ui.le_User->echoMode(), QLineEdit::Normal);
        // the dialog's class makes the one connection, to its own slot
        QVERIFY(!QObject::disconnect(ui.pb_OK, &QPushButton::clicked, nullptr, nullptr));
    }
};

QTEST_MAIN(TestForm)
#include "tst_form.moc"
