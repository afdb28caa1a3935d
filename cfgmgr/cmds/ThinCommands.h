#pragma once
// The thin command programs: each forwards its whole argument vector to
// the local daemon under one command code and prints the dialogue. One
// table holds them; one main serves them all (each program is that main
// built with its own name).

enum class ThinName : unsigned char {
  Arg1,    // the request names argv[1] (empty when there is none)
  Empty,   // the request names nothing
  Status,  // zvstatus's rule
};

enum class ThinExtra : unsigned char {
  None,
  ListQuota,     // the caller's ids join the arguments
  Status,        // -m and the result mapping
  SnapTwoArgs,   // a caller other than root: at most two arguments, the second "-q"
  SnapOneArg,    // a caller other than root: at most one argument
};

struct ThinCommand {
  const char* program;
  int code;
  ThinName name;
  ThinExtra extra;
};

const ThinCommand* thinCommands();
int thinCommandCount();
const ThinCommand* findThinCommand(const char* program);

// The whole program: checks, the dialogue, and the exit status.
int runThinCommand(const ThinCommand& cmd, int argc, char** argv);
