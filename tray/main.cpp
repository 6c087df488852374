// The entry of tarnwick-tray.

#include "tray/entry.hpp"

int main(int argc, char** argv) { return tarnwick::tray::run(argc, argv); }
