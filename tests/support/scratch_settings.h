// The settings the wizard remembers from one use to the next live where Qt
// keeps an application's settings for the user (QSettings, user scope).
// Tests, benchmarks and the screenshots point them at a fresh temporary
// folder instead, so that they neither read nor change the user's own.
#pragma once

#include <QSettings>
#include <QTemporaryDir>

namespace mirelund::testing {

// For as long as the object lives (set it up before the window is made).
class ScratchSettings {
 public:
  ScratchSettings() { QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path()); }
  const QTemporaryDir& dir() const { return dir_; }

 private:
  QTemporaryDir dir_;
};

}  // namespace mirelund::testing
