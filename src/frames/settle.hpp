#pragma once
// What the daemon asks of the frames library when it starts and when a home
// comes into being: settle an old placement of the library (library.hpp),
// bring old built-in frame ids forward (renamed.hpp), and copy in the
// frames that ship beside the program. All block on the disk.

#include "frames/library.hpp"
#include "frames/renamed.hpp"
