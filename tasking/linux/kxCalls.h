#pragma once
// Daemon-to-kernel device calls. PROVISIONAL: only the calls that the basic
// classes need, served locally until the kernel link is built.

class HiResTime;

// Operation 120: the kernel's time of day.
int kxGetTimeOfDay(HiResTime* t);
