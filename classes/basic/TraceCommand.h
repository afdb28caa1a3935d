#pragma once
// The trace classes by name, and the command that sets their levels from a
// text such as "io 5 tm 9" (the trace command and the "trace" key of vlex.cfg).

struct TraceName {
  const char* name;         // null in the entry that ends the table
  const char* description;
};

// One entry per trace class, in class order, then an empty entry.
extern const TraceName* const TraceNamesP;

// Applies a list of class-name / level pairs. 0, or -1 after a
// message on standard error; pairs before a failing one keep their effect.
int traceCommand(const char* settings);

// The kernel's side of a level change: the device calls, which the device
// caller side sets when it opens the device (nothing reaches the kernel
// before), and which tests replace to watch what the command tells the kernel.
extern int (*traceKxSetTraceLevel)(int traceClass, int level);
extern int (*traceKxTrace)(int off);
