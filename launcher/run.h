// A run: the program found as env finds it, refused where the libraries
// cannot reach it, and started in this process with LD_PRELOAD set.
#pragma once

#include "launch.h"

// Sets launch.program to the file name (as typed) stands for: itself when it
// holds a '/', else the one execvp would start along PATH (the C library's
// default path when PATH is unset). When none can be started, says why as
// env does and exits 126 or 127. For --check (looking), a name with a '/'
// need only be there.
void locate_program(const char *name, bool looking, Launch &launch);

// Refuses (125) what the libraries cannot reach, then becomes the program:
// argv is its argument vector, argv[0] as typed. debug: DEBUG=1, and notes.
[[noreturn]] void run_program(Launch &launch, char **argv, bool debug);
