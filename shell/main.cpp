/*
 * Hands the command line to marlox::ServerMain, whose result becomes the exit code.
 */
#include "shell/Shell.h"

int main(int argc, char** argv) { return marlox::ServerMain(argc, argv); }
