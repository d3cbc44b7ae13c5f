// Entry point of the agent service.
#include "entry_point.h"

int main(int argc, char** argv)
{
    return agentMain(argc, argv);
}
