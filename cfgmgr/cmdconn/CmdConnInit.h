#pragma once
// Start-up of the command connection: the message queue hands commands to
// the command thread and refuses through a greeting that shows the
// request's token; dump output, the progress lines of long jobs and the
// administration script's errors go to command connections through the
// command output.

void cmdConnInit();
