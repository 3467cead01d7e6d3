/*
 * Hands the command line to runMain and exits with its result.
 */
#include "host/entry.hpp"

int main(int argc, char** argv) { return tavo::runMain(argc, argv); }
