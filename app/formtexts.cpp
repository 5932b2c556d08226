#include <QtGlobal>

// The form's texts that the user reads, under the form's class name: setupUi() asks for their
// translations in that context. Listed here because the catalogue is built from the sources,
// not from the form.
namespace {
[[maybe_unused]] const char *const formTexts[] = {
    QT_TRANSLATE_NOOP("LumoFWloader", "HEX-Datei"),
    QT_TRANSLATE_NOOP("LumoFWloader", "Write Flash"),
    QT_TRANSLATE_NOOP("LumoFWloader", "Exit"),
};
} // namespace
