// Entry point of the updater.
#include "patcher.h"

int main(int argc, char** argv) { return Corvanta::Patcher::patcherMain(argc, argv); }
