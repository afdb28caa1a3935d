#pragma once
// A network of its own for the calling thread and what it starts from now
// on: only the loopback device, up. Needs root.

bool enterOwnNetwork();
