#pragma once
// The daemon's one way out of the process: standard output, standard error
// and the trace flushed, then _exit. Other threads may still run, so neither
// the process's exit handlers nor static destructors may: they would tear
// down objects those threads still use.

[[noreturn]] void daemonExit(int code);
