#pragma once
// The program entry of corvanta-cli with its information switches.

int utf8main(int argc, char** argv);
