/*
 * Hands the process arguments and the wizard's entry to run_main.
 */
#include "app/cli.h"
#include "wizard/wizard.h"

int main(int argc, char** argv) { return mirelund::run_main(argc, argv, mirelund::run_wizard); }
