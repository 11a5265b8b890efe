#include "analysis/platform/platform.h"
#include "app/cli.h"
#include "wizard/wizard.h"

int main(int argc, char** argv) {
  // A file size limit (`ulimit -f`) then fails the write that meets it,
  // which the run reports, instead of ending the process without a word.
  mirelund::fail_writes_past_the_file_size_limit();
  return mirelund::run_main(argc, argv, mirelund::run_wizard);
}
