#include "wizard/translations.h"

#include <QCoreApplication>
#include <QTranslator>
#include <memory>
#include <string>

#include "wizard/texts.h"

// The resource that CMake builds from the .qm files (outside any namespace,
// as Qt's macro requires).
static void init_translation_resource() { Q_INIT_RESOURCE(mirelund_translations); }

namespace mirelund {

namespace {

// The context every text of the wizard is filed under.
constexpr const char* kContext = "MirelundGUI";

std::string translate(const char* source) {
  return QCoreApplication::translate(kContext, source).toStdString();
}

std::string locale_number(long long number) { return QLocale().toString(number).toStdString(); }

// Installed translators live as long as the program.
std::unique_ptr<QTranslator>& wizard_translator() {
  static std::unique_ptr<QTranslator> t;
  return t;
}
std::unique_ptr<QTranslator>& qt_translator() {
  static std::unique_ptr<QTranslator> t;
  return t;
}

}  // namespace

bool wants_spanish(const QLocale& locale) { return locale.language() == QLocale::Spanish; }

bool install_translations(const QLocale& locale) {
  init_translation_resource();
  for (auto* slot : {&wizard_translator(), &qt_translator()}) {
    if (*slot) QCoreApplication::removeTranslator(slot->get());
    slot->reset();
  }
  set_text_translator(translate);
  set_number_formatter(locale_number);
  if (!wants_spanish(locale)) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return true;
  }
  QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
  bool ok = true;
  auto wizard = std::make_unique<QTranslator>();
  if (wizard->load(QStringLiteral(":/i18n/mirelund_es.qm"))) {
    QCoreApplication::installTranslator(wizard.get());
    wizard_translator() = std::move(wizard);
  } else {
    ok = false;
  }
  // Qt's own Spanish (message box buttons, file dialogs), from Debian's
  // translations, embedded beside the wizard's.
  auto qt = std::make_unique<QTranslator>();
  if (qt->load(QStringLiteral(":/i18n/qtbase_es.qm"))) {
    QCoreApplication::installTranslator(qt.get());
    qt_translator() = std::move(qt);
  }
  return ok;
}

}  // namespace mirelund
