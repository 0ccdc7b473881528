/*
 * Hands the command line to vdesk::run_main and exits with its result.
 */
#include "app.h"

int main(int argc, char** argv) { return vdesk::run_main(argc, argv); }
