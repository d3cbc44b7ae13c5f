// Entry point of the updater.
#include "logging/vr_log.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
