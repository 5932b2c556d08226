#include "language.h"

#include "messages.h"

#include <QCoreApplication>
#include <QTranslator>

#include <memory>

namespace Language {

namespace {
// The catalogues the build put into the resources: the window's own, and Qt's.
const char catalogueFolder[] = ":/translations";

std::unique_ptr<QTranslator> &windowCatalogue()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::unique_ptr<QTranslator> &qtCatalogue()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

bool load(std::unique_ptr<QTranslator> &slot, const QString &name)
{
    if (slot)
        QCoreApplication::removeTranslator(slot.get());
    slot.reset();
    if (name.isEmpty())
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(name, catalogueFolder))
        return false;
    QCoreApplication::installTranslator(translator.get());
    slot = std::move(translator);
    return true;
}
} // namespace

Choice choose(QLocale::Language systemLanguage, const QStringList &uiLanguages)
{
    if (systemLanguage == QLocale::C || systemLanguage == QLocale::AnyLanguage)
        return Choice::German;
    for (const QString &name : uiLanguages) {
        if (QLocale(name).language() == QLocale::German)
            return Choice::German;
    }
    return Choice::English;
}

Choice forSystem()
{
    const QLocale system = QLocale::system();
    return choose(system.language(), system.uiLanguages());
}

bool install(Choice choice)
{
    const bool english = choice == Choice::English;
    // German needs no catalogue of the window's own: its texts are German.
    const bool window = load(windowCatalogue(), english ? "korvix_en" : QString());
    const bool qt = load(qtCatalogue(), english ? "qtbase_en" : "qtbase_de");
    // The reasons it shows are worded in messages/, with a catalogue of their own.
    const bool reasons = Messages::installEnglish(english);
    return window && qt && reasons;
}

} // namespace Language
