// Entry point of the command-line tool.
#include "cli_main.h"

int main(int argc, char** argv)
{
    return utf8main(argc, argv);
}
