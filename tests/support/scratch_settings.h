// The settings the wizard remembers from one use to the next live where Qt
// keeps an application's settings for the user (QSettings, user scope).
// Tests, benchmarks and the screenshots point them, and the settings for
// all users, at fresh temporary folders instead, so that they neither read
// nor change the user's own or the machine's.
#pragma once

#include <QSettings>
#include <QTemporaryDir>

namespace mirelund::testing {

// For as long as the object lives (set it up before the window is made).
class ScratchSettings {
 public:
  ScratchSettings() {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, site_.path());
  }
  const QTemporaryDir& dir() const { return dir_; }
  // Where the settings for all users of the computer are read from
  // (/etc/xdg on Linux, ProgramData on Windows): {site}/Mirelund/Mirelund.ini.
  const QTemporaryDir& site() const { return site_; }

 private:
  QTemporaryDir dir_;
  QTemporaryDir site_;
};

}  // namespace mirelund::testing
