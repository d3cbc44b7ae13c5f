// Entry point of the agent service.
#include "logging/vr_log.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
