// Entry point of the tray application.
#include "tray_startup.h"

int main(int argc, char** argv)
{
    return Corvanta::Tray::trayMain(argc, argv);
}
