// The wizard's language: Spanish for any Spanish locale, English (the texts
// as the sources write them) otherwise.
#pragma once

#include <QLocale>

namespace mirelund {

// Whether `locale` asks for the Spanish texts.
bool wants_spanish(const QLocale& locale);

// Installs the wizard's translation and Qt's own (dialog texts and
// buttons) for `locale` on the running application, makes it the default
// locale for numbers, and routes the toolkit-free texts (texts.h) through
// it. Call once a QApplication exists and before the window is built;
// calling it again replaces the earlier choice. Returns false when the
// Spanish translation could not be loaded (the texts then stay English).
bool install_translations(const QLocale& locale = QLocale::system());

}  // namespace mirelund
